// Stands for the installed program in the installer check (tests/windows/installer_check.py):
// holds the program's single-instance lock, under the same name, while its own image is in use
// as the running program's is, says so by a file beside it, and leaves when another file
// appears there (or after two minutes at most). With --no-lock it stands for a copy running in
// another Windows session: its lock is out of sight, its files are in use all the same.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "core/platform/folders.h"
#include "core/platform/process.h"

int main(int argc, char** argv) {
    const bool no_lock = argc > 1 && std::string(argv[1]) == "--no-lock";
    std::optional<plovarin::platform::InstanceLock> lock;
    if (!no_lock) {
        lock.emplace("Plovarin-instance");
        if (!lock->held()) return 3;
    }
    const std::filesystem::path dir = plovarin::platform::executable_dir();
    std::ofstream(dir / "standin-ready") << "ready\n";
    for (int i = 0; i < 1200; ++i) {
        std::error_code ec;
        if (std::filesystem::exists(dir / "standin-stop", ec)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}
