/*
 * Makes two certificates, forks a Python server with the trusted one, and hands out the URLs and
 * CA files a test needs to reach it. The constructor returns once the child has printed its port,
 * so url() has a real port from then on. Key and certificate files live in the object's temporary
 * folder, which outlasts the child because the destructor's body runs before members are
 * destroyed.
 */
#pragma once

// A local HTTPS server (https_stub.py) with certificates made for the test by the openssl
// command: one for 127.0.0.1 that the test trusts, and one the test never trusts.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace plovarin::test {

class HttpsStub {
public:
    HttpsStub() {
        make_certificate("trusted");
        make_certificate("untrusted");
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        // Everything the child needs is made before the fork: it only calls exec.
        const std::string script = std::string(PLOVARIN_SOURCE_DIR) + "/tests/support/https_stub.py";
        const std::string cert = (dir_ / "trusted.pem").string();
        const std::string key = (dir_ / "trusted.key").string();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execlp("python3", "python3", script.c_str(), cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
            // Reached when exec fails; _exit skips the exit handlers and buffered output inherited
            // from the parent.
            _exit(127);
        }
        // While the parent held this write end, a child that died before printing would leave
        // fscanf waiting instead of seeing end of file.
        close(out[1]);
        FILE* from = fdopen(out[0], "r");
        int port = 0;
        if (!from || std::fscanf(from, "%d", &port) != 1) throw std::runtime_error("https stub did not start");
        std::fclose(from);
        port_ = port;
    }
    ~HttpsStub() {
        // kill() with -1 would signal every process this user may signal, so the id is tested
        // first; waitpid then reaps the child.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    HttpsStub(const HttpsStub&) = delete;
    HttpsStub& operator=(const HttpsStub&) = delete;

    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "https://" + host + ":" + std::to_string(port_) + path;
    }
    std::string trusted_ca() const { return (dir_ / "trusted.pem").string(); }
    std::string untrusted_ca() const { return (dir_ / "untrusted.pem").string(); }

private:
    // Self-signed, so the .pem doubles as its own CA file. The address stands in subjectAltName
    // because clients match an IP host there, and -nodes leaves the key without a passphrase to
    // ask for.
    void make_certificate(const std::string& name) {
        const std::string cmd =
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
            (dir_ / (name + ".key")).string() + "' -out '" + (dir_ / (name + ".pem")).string() + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace plovarin::test
