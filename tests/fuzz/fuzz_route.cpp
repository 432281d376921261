// Request targets as a client may send them: decoded by parse_target(), matched against the
// program's real route table, and handed to the route that matched with a real send folder.
// Whatever the path, no answer may carry a file that is not directly in the send folder.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "core/shared_state.h"
#include "fuzz_check.h"
#include "server/routes.h"
#include "server/http/url.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace plovarin;

// The same text fills every file outside the folder's top level, so one search of an answer's body
// shows a leak whatever path led to it.
const char* const SECRET = "secret-bytes-outside-the-send-folder";

// A small folder tree and the routes made over it. `root` is declared first and so destroyed last:
// the folder outlives the state, context and router that point into it.
struct World {
    test::TempDir root;
    SharedState state;
    ServerContext ctx;
    Router router;
    // (device, inode) of the files a download may send.
    std::set<std::pair<dev_t, ino_t>> servable;

    World() {
        const fs::path send = root / "send";
        fs::create_directories(send / "sub");
        test::write_file(send / "IMG_0001.JPG", "jpeg bytes");
        test::write_file(send / "Été 2023.mp4", "video bytes");
        // An empty file must never come back as a file part, since check_answer() wants a length
        // above zero.
        test::write_file(send / "a", "");
        // One decoy sits a level below the send folder and two beside it, so both a nested path
        // and one climbing with ".." have something to hit.
        test::write_file(send / "sub" / "inner.jpg", SECRET);
        test::write_file(root / "secret.jpg", SECRET);
        test::write_file(root / "secret", SECRET);
        // directory_iterator does not go down into "sub", so inner.jpg stays out of the set. Files
        // are known by device and inode, which hold however the path to them was spelled.
        for (const auto& e : fs::directory_iterator(send)) {
            struct stat st {};
            if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0) servable.emplace(st.st_dev, st.st_ino);
        }
        state.set_send_folder(send);
        state.set_reception_folder(root / "reception");
        ctx.token = "t";
        ctx.state = &state;
        ctx.templates_dir = root / "templates";
        router = make_router(ctx);
    }
};

void check_answer(const World& w, const Response& r) {
    FUZZ_CHECK(r.status >= 200 && r.status < 600);
    FUZZ_CHECK(r.body.find(SECRET) == std::string::npos);
    if (r.file) {
        FUZZ_CHECK(r.file->fd && *r.file->fd);
        struct stat st {};
        // fstat() asks the descriptor that would be sent, not a path, so the check is on the very
        // file the client would receive.
        FUZZ_CHECK(::fstat(r.file->fd->get(), &st) == 0);
        FUZZ_CHECK(w.servable.count({st.st_dev, st.st_ino}) == 1);
        FUZZ_CHECK(r.file->length > 0);
        // A range has to end inside the file: for the 10 bytes of IMG_0001.JPG, offset 4 with
        // length 6 passes and length 7 does not.
        FUZZ_CHECK(r.file->offset + r.file->length <= static_cast<std::uint64_t>(st.st_size));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first input and kept for the later ones, so whatever a handler changes in the
    // state carries over.
    static World world;
    static const char* const METHODS[] = {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS"};
    if (size == 0) return 0;

    // First byte: the method; then the target up to a line break; then a Range header value.
    const std::string method = METHODS[data[0] % std::size(METHODS)];
    // "0/ping\nbytes=0-3" becomes a GET of /ping with that range: '0' is 48, and 48 % 6 is 0. With
    // no line break, `nl` is npos, the whole rest is the target and the range is empty.
    std::string_view rest = fuzz::as_text(data + 1, size - 1);
    const auto nl = rest.find('\n');
    const std::string_view raw_target = rest.substr(0, nl);
    const std::string_view range = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

    const auto target = parse_target(raw_target);
    if (!target) return 0;
    FUZZ_CHECK(!target->path.empty() && target->path[0] == '/');
    // A NUL would cut the path short wherever it is used as a C string, so a decoded one has to be
    // refused by parse_target().
    FUZZ_CHECK(target->path.find('\0') == std::string::npos);
    for (const auto& [key, value] : target->query) {
        FUZZ_CHECK(key.find('\0') == std::string::npos);
        FUZZ_CHECK(value.find('\0') == std::string::npos);
    }

    const Router::Match m = world.router.match(method, target->path);
    // A 405 must name the methods that would do, and neither refusal may leave a route behind for
    // a caller to run by mistake.
    if (m.kind == Router::Match::METHOD_NOT_ALLOWED) FUZZ_CHECK(!m.allow.empty() && m.route == nullptr);
    if (m.kind == Router::Match::NOT_FOUND) FUZZ_CHECK(m.route == nullptr && m.param.empty());
    if (m.kind != Router::Match::FOUND) return 0;
    FUZZ_CHECK(m.route != nullptr);
    // HEAD has no routes of its own: it must match the GET route of the same path.
    FUZZ_CHECK(m.route->method == (method == "HEAD" ? "GET" : method));
    if (m.route->takes_rest) {
        FUZZ_CHECK(!m.param.empty());
        // Prefix and parameter joined must give the path back, which shows that matching neither
        // drops nor decodes anything a second time.
        FUZZ_CHECK(m.route->prefix + m.param == target->path);
    } else {
        FUZZ_CHECK(m.param.empty());
        FUZZ_CHECK(m.route->prefix == target->path);
    }
    if (!m.route->handler) return 0;  // the upload takes a body: fuzz_upload's job

    Request req;
    req.method = method == "HEAD" ? "GET" : method;
    req.path = target->path;
    req.query = target->query;
    req.param = m.param;
    const std::string range_value(range);
    // Range is the one header the handler can find, and an empty value counts as absent. The
    // lambda borrows `range_value`, which lives until after the handler call below.
    req.header = [&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "Range" && !range_value.empty()) return range_value;
        return std::nullopt;
    };
    check_answer(world, m.route->handler(req));
    return 0;
}
