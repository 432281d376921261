// Files sent in slices, one request each, with the real server: the bytes held, the answers,
// the file published once whole; slices sent ahead, several at once; the table of unfinished
// uploads.

#include <gtest/gtest.h>

#include "server/upload/upload_fixture.h"

namespace plovarin::upload_test {
namespace {

struct SliceStep {
    enum How { WHOLE, CUT, GONE };
    std::uint64_t offset;
    std::string bytes;
    long status;  // 0 for GONE: no answer
    std::uint64_t received;
    How how = WHOLE;
    std::uint64_t total = 8;
};

struct SliceCase {
    const char* name;
    std::vector<SliceStep> steps;
    std::optional<std::string> published;  // the file's bytes once complete
};

class SlicedUpload : public Upload, public ::testing::WithParamInterface<SliceCase> {
protected:
    std::pair<long, json> send(const SliceStep& s) {
        if (s.how == SliceStep::WHOLE) {
            const auto r = post(slice_parts(UPLOAD_ID, s.offset, s.total, s.bytes));
            return {r.status, json::parse(r.body, nullptr, false)};
        }
        const std::string body = slice_body(UPLOAD_ID, s.offset, s.total, s.bytes, true);
        if (s.how == SliceStep::CUT) return post_raw(body);
        // The phone's connection drops in the middle of the slice.
        {
            RawClient client(server->port());
            client.send_all(request_head(body.size() + 100000) + body);
            EXPECT_TRUE(eventually([&] { return temp_size() > held_before_; }));
        }
        EXPECT_TRUE(eventually([&] { return temp_size() == held_before_; })) << temp_size();
        return {0, json()};
    }

    // Length of the one hidden temporary file, or 0 when there is none.
    std::uintmax_t temp_size() const {
        for (const auto& name : entries())
            if (name.rfind(UPLOAD_TEMP_PREFIX, 0) == 0) {
                std::error_code ec;
                const auto n = fs::file_size(reception / name, ec);
                return ec ? 0 : n;
            }
        return 0;
    }

    std::uint64_t held_before_ = 0;
};

TEST_P(SlicedUpload, HoldsExactlyTheBytesOfCompleteSlicesAtTheirOffsets) {
    const SliceCase& c = GetParam();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const SliceStep& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        const auto [status, answer] = send(s);
        if (s.how != SliceStep::GONE) {
            EXPECT_EQ(status, s.status) << answer;
            EXPECT_EQ(answer["received"], s.received) << answer;
        }
        held_before_ = s.received;
        // Unfinished, the file's bytes so far are exactly the slices held.
        if (s.received < s.total && status != 0 && status < 500) {
            EXPECT_EQ(temp_size(), s.received);
        }
    }
    const std::string name = "clip_" + STAMP + ".mp4";
    if (!c.published) {
        EXPECT_TRUE(log_lines().empty());
        for (const auto& e : entries()) EXPECT_EQ(e.rfind(UPLOAD_TEMP_PREFIX, 0), 0u) << e;
    } else {
        EXPECT_EQ(entries(), std::vector<std::string>{name});
        EXPECT_EQ(saved(name), *c.published);
        EXPECT_EQ(log_lines(), std::vector<std::string>{"✓ Fichier reçu: " + name});
    }
}

using S = SliceStep;
INSTANTIATE_TEST_SUITE_P(
    Sequences, SlicedUpload,
    ::testing::Values(
        SliceCase{"InOrder", {{0, "abc", 200, 3}, {3, "def", 200, 6}, {6, "gh", 200, 8}}, "abcdefgh"},
        SliceCase{"OneSliceForAll", {{0, "abcdefgh", 200, 8}}, "abcdefgh"},
        // A slice whose answer was lost comes again: acknowledged, written once.
        SliceCase{"Replayed",
                  {{0, "abc", 200, 3},
                   {0, "abc", 200, 3},
                   {3, "def", 200, 6},
                   {3, "def", 200, 6},
                   {6, "gh", 200, 8},
                   {6, "gh", 200, 8}},
                  "abcdefgh"},
        SliceCase{
            "WrongOffset",
            {{4, "efgh", 409, 0}, {0, "abc", 200, 3}, {5, "fgh", 409, 3}, {1, "bcdefg", 409, 3}, {3, "defgh", 200, 8}},
            "abcdefgh"},
        SliceCase{"CutMidSlice", {{0, "abc", 200, 3}, {3, "de", 400, 3, S::CUT}, {3, "defgh", 200, 8}}, "abcdefgh"},
        SliceCase{"ClientGoneMidSlice",
                  {{0, "abc", 200, 3, S::WHOLE, 300003}, {3, std::string(300000, 'x'), 0, 3, S::GONE, 300003}},
                  std::nullopt},
        SliceCase{
            "ZeroByteProbe", {{0, "", 200, 0}, {0, "abc", 200, 3}, {0, "", 200, 3}, {3, "defgh", 200, 8}}, "abcdefgh"},
        SliceCase{"TotalExceeded",
                  {{0, "abc", 200, 3}, {3, "defghi", 400, 3}, {3, "defgh", 200, 8}, {8, "i", 400, 8}},
                  "abcdefgh"},
        SliceCase{"TotalChanged", {{0, "abc", 200, 3}, {3, "defgh", 409, 3, S::WHOLE, 9}}, std::nullopt},
        SliceCase{"EmptyFile", {{0, "", 200, 0, S::WHOLE, 0}}, ""}),
    [](const ::testing::TestParamInfo<SliceCase>& info) { return std::string(info.param.name); });

TEST_F(Upload, ASlicedFileIsPublishedAsAOneRequestUploadWouldBe) {
    const auto first = post(slice_parts(UPLOAD_ID, 0, 6, "abc"));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(json::parse(first.body), (json{{"success", true}, {"received", 3}}));
    // The light stays on between slices, and goes off once the file is published.
    EXPECT_TRUE(flag_up());
    const auto last = post(slice_parts(UPLOAD_ID, 3, 6, "def"));
    ASSERT_EQ(last.status, 200) << last.body;
    const std::string name = "clip_" + STAMP + ".mp4";
    EXPECT_EQ(json::parse(last.body),
              (json{{"success", true},
                    {"message", "1 fichier(s) transféré(s) avec succès"},
                    {"count", 1},
                    {"files", json::array({name})},
                    {"received", 6},
                    {"results", json::array({{{"index", 0}, {"id", UPLOAD_ID}, {"saved", name}, {"size", 6}}})}}));
    EXPECT_FALSE(flag_up());
    EXPECT_EQ(saved(name), "abcdef");

    // The fields after a file are not a slice's: that is an ordinary upload, answered as one.
    const auto late = post({field("token", TOKEN), file("late.jpg", "x"), field("upload_id", "late-0123456789abc"),
                            field("offset", "0"), field("total", "1")});
    ASSERT_EQ(late.status, 200) << late.body;
    EXPECT_EQ(json::parse(late.body)["count"], 1);
    EXPECT_EQ(saved("late_" + STAMP + ".jpg"), "x");
}

TEST_F(Upload, ASliceSentAgainTakesOverFromOneWhoseClientVanishedUnseen) {
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 0, 8, "abc")).status, 200);
    // The phone's connection died mid-slice, but the server still waits for the rest.
    RawClient stale(server->port());
    const std::string body = slice_body(UPLOAD_ID, 3, 8, "XXXX", true);
    ASSERT_TRUE(stale.send_all(request_head(body.size() + 1000) + body));
    // Its bytes are written: it has become the upload's writer, as of this moment.
    ASSERT_TRUE(eventually([&] {
        for (const auto& name : entries()) {
            if (name.rfind(UPLOAD_TEMP_PREFIX, 0) != 0) continue;
            const std::string held = test::read_file(reception / name);
            return held.size() >= 7 && held.substr(3, 4) == "XXXX";
        }
        return false;
    }));
    // Silent for a while: a writer that sent bytes a moment ago would keep the upload.
    clock.advance(std::chrono::seconds(4));

    // Back on the network, the page asks where it stands and sends the slice again.
    const auto probe = post(slice_parts(UPLOAD_ID, 0, 8, ""));
    EXPECT_EQ(json::parse(probe.body)["received"], 3) << probe.body;
    const auto again = post(slice_parts(UPLOAD_ID, 3, 8, "defgh"));
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(json::parse(again.body)["received"], 8);

    // What the vanished request still brings changes nothing.
    stale.send_all(std::string(1000, 'Y'));
    stale.read_all(2000);
    const auto files = entries();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(saved(files[0]), "abcdefgh");
}

TEST_F(Upload, IdsOfTheWrongFormAreRefusedAndNeverNameAFile) {
    for (const std::string& id : {std::string("short"), std::string(65, 'a'), std::string("../../../etc/passwd-xx"),
                                  std::string("abcdefghijklmnop q"), std::string("abcdefghijklmnop.part")}) {
        const auto r = post(slice_parts(id, 0, 3, "abc"));
        EXPECT_EQ(r.status, 400) << id;
    }
    for (const auto& [offset, total] : std::vector<std::pair<std::string, std::string>>{
             {"-1", "3"}, {"4", "3"}, {"x", "3"}, {"0", ""}, {"0", "99999999999999999999"}}) {
        const auto r = post({field("token", TOKEN), field("upload_id", UPLOAD_ID), field("offset", offset),
                             field("total", total), file("clip.mp4", "abc")});
        EXPECT_EQ(r.status, 400) << offset << " " << total;
    }
    EXPECT_TRUE(entries().empty());
    // Ids that differ only in case are two uploads, even where names don't keep case.
    const std::string lower = "abcdefghijklmnop", upper = "ABCDEFGHIJKLMNOP";
    EXPECT_EQ(post(slice_parts(lower, 0, 4, "ab")).status, 200);
    EXPECT_EQ(post(slice_parts(upper, 0, 4, "AB")).status, 200);
    EXPECT_EQ(post(slice_parts(lower, 2, 4, "cd")).status, 200);
    EXPECT_EQ(post(slice_parts(upper, 2, 4, "CD")).status, 200);
    EXPECT_EQ(saved("clip_" + STAMP + ".mp4") + saved("clip_" + STAMP + "_2.mp4"), "abcdABCD");
}

TEST_F(Upload, TwoPhonesSendingTheSameNameInSlicesGetTwoFiles) {
    const std::string other = "phone-two-0000000001";
    constexpr std::size_t SLICE = 64 * 1024;
    const std::string a(4 * SLICE, 'a'), b(4 * SLICE, 'b');
    std::thread second([&] {
        for (std::size_t off = 0; off < b.size(); off += SLICE)
            EXPECT_EQ(post(slice_parts(other, off, b.size(), b.substr(off, SLICE))).status, 200);
    });
    for (std::size_t off = 0; off < a.size(); off += SLICE)
        EXPECT_EQ(post(slice_parts(UPLOAD_ID, off, a.size(), a.substr(off, SLICE))).status, 200);
    second.join();
    const std::string one = saved("clip_" + STAMP + ".mp4"), two = saved("clip_" + STAMP + "_2.mp4");
    EXPECT_TRUE((one == a && two == b) || (one == b && two == a));
    EXPECT_EQ(entries().size(), 2u);
}

TEST_F(Upload, RefusesASlicedFileTheDiskCannotTake) {
    constexpr std::uint64_t GIB = 1024ull * 1024 * 1024;
    std::atomic<std::uint64_t> free_bytes{GIB};
    std::atomic<bool> disk_full{false};
    ctx.free_space = [&](const fs::path&) -> std::optional<std::uintmax_t> { return free_bytes.load(); };
    ctx.upload_write_fault = [&](const std::string&) {
        return disk_full ? std::make_error_code(std::errc::no_space_on_device) : std::error_code();
    };
    start_server(HttpServerOptions{});
    // Asked before a byte is sent, with the probe of an empty slice.
    const auto r = post(slice_parts(UPLOAD_ID, 0, 2 * GIB, ""));
    ASSERT_EQ(r.status, 507) << r.body;
    EXPECT_EQ(json::parse(r.body)["message"], "Espace disque insuffisant sur le PC : il faut 2,1 Go, il reste 1,0 Go");
    EXPECT_EQ(json::parse(r.body)["received"], 0);
    EXPECT_TRUE(entries().empty());

    // The disk fills up in the middle of the file: the same message, the bytes held before the
    // slice kept, nothing published; once there is room again the file completes.
    free_bytes = 3 * GIB;
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 0, 6, "abc")).status, 200);
    disk_full = true;
    free_bytes = 0;
    const auto full = post(slice_parts(UPLOAD_ID, 3, 6, "def"));
    ASSERT_EQ(full.status, 507) << full.body;
    EXPECT_EQ(json::parse(full.body)["message"],
              "Espace disque insuffisant sur le PC : il faut 0,1 Go, il reste 0,0 Go");
    EXPECT_EQ(json::parse(full.body)["received"], 3);
    EXPECT_TRUE(log_lines().empty());
    disk_full = false;
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 3, 6, "def")).status, 200);
    EXPECT_EQ(saved("clip_" + STAMP + ".mp4"), "abcdef");
}

TEST_F(Upload, UnfinishedSlicedFilesAreRemovedAfterADay) {
    const std::string stale = "stale-upload-000001", recent = "recent-upload-00001";
    ASSERT_EQ(post(slice_parts(stale, 0, 6, "abc")).status, 200);
    clock.advance(std::chrono::hours(2));
    ASSERT_EQ(post(slice_parts(recent, 0, 6, "abc")).status, 200);
    EXPECT_EQ(entries().size(), 2u);

    // Only the heartbeat comes: a day after its last slice, the first one goes.
    clock.advance(std::chrono::hours(23));
    EXPECT_EQ(test::http_get(url("/ping?token=" + TOKEN)).status, 200);
    EXPECT_EQ(entries().size(), 1u);
    const auto gone = post(slice_parts(stale, 3, 6, "def"));
    EXPECT_EQ(gone.status, 409);
    EXPECT_EQ(json::parse(gone.body)["received"], 0);
    EXPECT_EQ(post(slice_parts(recent, 3, 6, "def")).status, 200);
    ASSERT_EQ(entries().size(), 1u);
    EXPECT_EQ(entries()[0].rfind("clip_", 0), 0u) << entries()[0];

    // And at start-up, whatever their age.
    ASSERT_EQ(post(slice_parts(stale, 0, 6, "abc")).status, 200);
    EXPECT_EQ(remove_upload_leftovers(reception), 1);
}

// Bytes of a file too large to hold, made again wherever they are needed: one block of random
// bytes repeated, each repetition starting with its own number, so that a slice written at the
// wrong place, twice or not at all can't compare equal.
class BigFile {
public:
    static constexpr std::size_t BLOCK = 64u << 20;

    BigFile() : block_(BLOCK, '\0') {
        std::mt19937_64 random(20231114);
        for (std::size_t i = 0; i < BLOCK; i += 8) {
            const std::uint64_t v = random();
            std::memcpy(block_.data() + i, &v, 8);
        }
    }

    // The bytes [at, at + size), within one block.
    std::string bytes(std::uint64_t at, std::size_t size) const {
        std::string out = block_.substr(at % BLOCK, size);
        if (at % BLOCK == 0 && size >= 8) {
            const std::uint64_t n = at / BLOCK + 1;
            std::memcpy(out.data(), &n, 8);
        }
        return out;
    }

private:
    std::string block_;
};

// A folder in memory where the system has one: the big file then costs no disk time (its flush
// is free), and it is gone with the test either way.
class MemoryFolder {
public:
    explicit MemoryFolder(const fs::path& fallback) {
        std::error_code ec;
        if (fs::is_directory("/dev/shm", ec)) {
            path_ = fs::path("/dev/shm") / ("plovarin-test-" + std::to_string(std::random_device{}()));
            if (fs::create_directory(path_, ec)) return;
        }
        path_ = fallback;
    }
    ~MemoryFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

TEST_F(Upload, AFileOverTwoGibibytesArrivesWholeInSlices) {
    constexpr std::uint64_t TOTAL = (2ull << 30) + 12345;  // past 2^31, ending in a short slice
    constexpr std::uint64_t SLICE = BigFile::BLOCK;
    const BigFile big;
    const MemoryFolder folder(reception);
    reception = folder.path();
    state.set_reception_folder(reception);
    for (std::uint64_t off = 0; off < TOTAL; off += SLICE) {
        const auto r = post(slice_parts(UPLOAD_ID, off, TOTAL, big.bytes(off, std::min(SLICE, TOTAL - off))));
        ASSERT_EQ(r.status, 200) << off << " " << r.body;
        ASSERT_EQ(json::parse(r.body)["received"], std::min(off + SLICE, TOTAL));
    }
    const fs::path path = reception / ("clip_" + STAMP + ".mp4");
    ASSERT_EQ(fs::file_size(path), TOTAL);
    std::ifstream in(path, std::ios::binary);
    std::string chunk(8 << 20, '\0');
    for (std::uint64_t off = 0; off < TOTAL; off += chunk.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), TOTAL - off));
        ASSERT_TRUE(in.read(chunk.data(), static_cast<std::streamsize>(n))) << off;
        ASSERT_EQ(std::memcmp(chunk.data(), big.bytes(off, n).data(), n), 0) << "bytes differ at " << off;
    }
    EXPECT_EQ(entries().size(), 1u);
}

// Ordinary life between two slices of a file. Each event happens after the first slice; the
// page then does what it always does (asks where it stands, sends from there), and the file
// that ends on the disk is compared.
struct LifeEvent {
    const char* name;
    // Given the shared state, the temporary root and the reception folder.
    std::function<void(SharedState&, const fs::path&, const fs::path&)> happen;
    std::uint64_t received_after;  // what the PC says it holds once it happened
    bool names_folder = false;     // the log line names the folder the file went to
};

class SlicedUploadLife : public Upload, public ::testing::WithParamInterface<LifeEvent> {};

TEST_P(SlicedUploadLife, EndsWithTheWholeFileWhereTheUserLooks) {
    const LifeEvent& e = GetParam();
    const std::string bytes = "abcdefgh";
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 0, 8, "abc")).status, 200);
    e.happen(state, tmp.path(), reception);
    const auto probe = post(slice_parts(UPLOAD_ID, 0, 8, ""));
    ASSERT_EQ(probe.status, 200) << probe.body;
    const std::uint64_t held = json::parse(probe.body)["received"];
    EXPECT_EQ(held, e.received_after);
    const auto last = post(slice_parts(UPLOAD_ID, held, 8, bytes.substr(held)));
    ASSERT_EQ(last.status, 200) << last.body;
    const std::string name = "clip_" + STAMP + ".mp4";
    EXPECT_EQ(json::parse(last.body)["files"], json::array({name}));
    // The reception folder of the moment holds the file and nothing else of ours.
    const fs::path folder = state.reception_folder();
    EXPECT_EQ(test::entries(folder), std::vector<std::string>{name});
    EXPECT_EQ(test::read_file(folder / name), bytes);
    if (folder != reception) {
        for (const auto& left : test::entries(reception))
            EXPECT_EQ(left.rfind(UPLOAD_TEMP_PREFIX, 0), std::string::npos);
    }
    if (e.names_folder) {
        EXPECT_EQ(log_lines(),
                  std::vector<std::string>{"✓ Fichier reçu: " + name + " (dans " + path_to_utf8(folder) + ")"});
    } else {
        EXPECT_EQ(log_lines(), std::vector<std::string>{"✓ Fichier reçu: " + name});
    }
}

void remove_hidden_files(const fs::path& folder) {
    for (const auto& name : test::entries(folder))
        if (name.rfind(UPLOAD_TEMP_PREFIX, 0) == 0) fs::remove(folder / name);
}

INSTANTIATE_TEST_SUITE_P(
    Events, SlicedUploadLife,
    ::testing::Values(LifeEvent{"NothingHappens", [](SharedState&, const fs::path&, const fs::path&) {}, 3},
                      // A cleaning tool removes the hidden file: the bytes it held are gone.
                      LifeEvent{"HiddenFileRemoved",
                                [](SharedState&, const fs::path&, const fs::path& r) { remove_hidden_files(r); }, 0},
                      // The user removes the reception folder: it comes back for the upload.
                      LifeEvent{"ReceptionFolderRemoved",
                                [](SharedState&, const fs::path&, const fs::path& r) { fs::remove_all(r); }, 0},
                      // « Changer le dossier » in the window: the file ends in the new folder.
                      LifeEvent{"FolderChanged",
                                [](SharedState& s, const fs::path& root, const fs::path&) {
                                    s.set_reception_folder(root / "Nouveau dossier");
                                },
                                3, true},
                      // Both: the upload starts again in the new folder.
                      LifeEvent{"FolderChangedThenHiddenFileRemoved",
                                [](SharedState& s, const fs::path& root, const fs::path& r) {
                                    s.set_reception_folder(root / "Autre");
                                    remove_hidden_files(r);
                                },
                                0}),
    [](const ::testing::TestParamInfo<LifeEvent>& info) { return std::string(info.param.name); });

// Once a write failed on a file that is gone, the next request works: no entry is left that
// can only fail again.
TEST_F(Upload, ASliceWhoseHiddenFileVanishedStartsAgainFromZero) {
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 0, 8, "abc")).status, 200);
    remove_hidden_files(reception);
    // Sent at once without asking: told to start again, never a bare error.
    auto r = post(slice_parts(UPLOAD_ID, 3, 8, "defgh"));
    EXPECT_EQ(r.status, 409) << r.body;
    EXPECT_EQ(json::parse(r.body)["received"], 0);
    r = post(slice_parts(UPLOAD_ID, 0, 8, "abcdefgh"));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(saved("clip_" + STAMP + ".mp4"), "abcdefgh");
}

// An id reused after its file was published: a replay of the last slice gets the same answer;
// other bytes are a new file, never a success for bytes not saved.
TEST_F(Upload, AnIdReusedAfterPublishForOtherBytesMakesANewFile) {
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 0, 8, "abcdefgh")).status, 200);
    const std::string first = "clip_" + STAMP + ".mp4";
    const auto replay = post(slice_parts(UPLOAD_ID, 0, 8, "abcdefgh"));
    ASSERT_EQ(replay.status, 200) << replay.body;
    EXPECT_EQ(json::parse(replay.body)["files"], json::array({first}));

    auto other = post(slice_parts(UPLOAD_ID, 0, 8, "ABCDEFGH"));
    EXPECT_EQ(other.status, 409) << other.body;
    EXPECT_EQ(json::parse(other.body)["received"], 0);
    other = post(slice_parts(UPLOAD_ID, 0, 8, "ABCDEFGH"));
    ASSERT_EQ(other.status, 200) << other.body;
    const std::string second = "clip_" + STAMP + "_2.mp4";
    EXPECT_EQ(json::parse(other.body)["files"], json::array({second}));
    // Another total is another file too.
    const auto longer = post(slice_parts(UPLOAD_ID, 0, 9, "123456789"));
    ASSERT_EQ(longer.status, 200) << longer.body;
    EXPECT_EQ(entries(), (std::vector<std::string>{first, second, "clip_" + STAMP + "_3.mp4"}));
    EXPECT_EQ(saved(first), "abcdefgh");
    EXPECT_EQ(saved(second), "ABCDEFGH");
    EXPECT_EQ(saved("clip_" + STAMP + "_3.mp4"), "123456789");
}

// A second tab with the same file asks and sends at the offset held while the first one is
// sending: the first keeps its upload and finishes it.
TEST_F(Upload, ASecondWriterCannotTakeAnUploadFromOneSendingNow) {
    const std::string rest(1024 * 1024, 'x');
    const std::uint64_t total = 3 + rest.size();
    ASSERT_EQ(post(slice_parts(UPLOAD_ID, 0, total, "abc")).status, 200);
    RawClient writer(server->port());
    const std::string body = slice_body(UPLOAD_ID, 3, total, rest, false);
    const std::size_t cut = body.size() - 1000;  // most sent, the rest later
    ASSERT_TRUE(writer.send_all(request_head(body.size()) + body.substr(0, cut)));
    ASSERT_TRUE(eventually([&] {
        for (const auto& name : entries())
            if (name.rfind(UPLOAD_TEMP_PREFIX, 0) == 0) return fs::file_size(reception / name) > 3;
        return false;
    }));

    const auto probe = post(slice_parts(UPLOAD_ID, 0, total, ""));
    EXPECT_EQ(json::parse(probe.body)["received"], 3) << probe.body;
    const auto second = post(slice_parts(UPLOAD_ID, 3, total, std::string(rest.size(), 'X')));
    EXPECT_EQ(second.status, 409) << second.body;
    EXPECT_EQ(json::parse(second.body)["received"], 3);

    ASSERT_TRUE(writer.send_all(body.substr(cut)));
    const auto [status, answer] = parse_reply(writer.read_all(5000));
    EXPECT_EQ(status, 200) << answer;
    EXPECT_EQ(saved("clip_" + STAMP + ".mp4"), "abc" + rest);
}

// Beyond the cap of unfinished uploads, the longest idle goes, its hidden file with it.
TEST_F(Upload, UnfinishedUploadsAreCappedTheLongestIdleGoingFirst) {
    ctx.sliced_uploads = std::make_shared<SlicedUploads>(3);
    start_server(HttpServerOptions{});
    const std::vector<std::string> ids = {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "cccccccccccccccc",
                                          "dddddddddddddddd"};
    for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(post(slice_parts(ids[i], 0, 8, "abc")).status, 200);
    // The first is used again: the second is now the longest idle.
    ASSERT_EQ(post(slice_parts(ids[0], 0, 8, "")).status, 200);
    ASSERT_EQ(post(slice_parts(ids[3], 0, 8, "abc")).status, 200);
    EXPECT_EQ(ctx.sliced_uploads->unfinished_count(), 3u);
    EXPECT_EQ(entries().size(), 3u);
    EXPECT_EQ(json::parse(post(slice_parts(ids[1], 3, 8, "defgh")).body)["received"], 0);
    EXPECT_EQ(json::parse(post(slice_parts(ids[0], 0, 8, "")).body)["received"], 3);
}

// ---- Slices sent ahead of the bytes held, several at once ----

// The file meant, byte by byte: no two nearby places alike, so a byte written at the wrong
// place, twice or not at all can't compare equal.
std::string meant(std::uint64_t at, std::uint64_t size) {
    std::string out(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) out[i] = static_cast<char>((at + i) * 131 % 251);
    return out;
}

// One slice as a page sending several at once frames it: `ahead` among its fields.
std::string ahead_body(std::uint64_t offset, std::uint64_t total, const std::string& bytes, bool cut = false) {
    std::string body = part_bytes("token", TOKEN) + part_bytes("upload_id", UPLOAD_ID) + part_bytes("ahead", "1") +
                       part_bytes("offset", std::to_string(offset)) + part_bytes("total", std::to_string(total));
    body += "--" + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"files[]\"; filename=\"clip.mp4\"\r\n\r\n";
    body += bytes;
    return cut ? body : body + "\r\n" + body_end();
}

// The bytes [at, at + size) of the one hidden file of `folder`, or nothing when there is none.
std::optional<std::string> hidden_bytes(const fs::path& folder, std::uint64_t at, std::uint64_t size) {
    for (const auto& name : test::entries(folder)) {
        if (name.rfind(UPLOAD_TEMP_PREFIX, 0) != 0) continue;
        std::ifstream in(folder / name, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(at));
        std::string out(size, '\0');
        in.read(out.data(), static_cast<std::streamsize>(size));
        if (static_cast<std::uint64_t>(in.gcount()) != size) return std::string();
        return out;
    }
    return std::nullopt;
}

// Overwrites the bytes [at, at + size) of the one hidden file of `folder` with others.
void spoil_hidden_bytes(const fs::path& folder, std::uint64_t at, std::uint64_t size) {
    for (const auto& name : test::entries(folder)) {
        if (name.rfind(UPLOAD_TEMP_PREFIX, 0) != 0) continue;
        std::fstream io(folder / name, std::ios::binary | std::ios::in | std::ios::out);
        io.seekp(static_cast<std::streamoff>(at));
        const std::string other(size, '\xee');
        io.write(other.data(), static_cast<std::streamsize>(size));
        ASSERT_TRUE(io.good()) << name;
        return;
    }
    FAIL() << "no hidden file";
}

struct AheadStep {
    enum What {
        SEND,          // the slice of the file meant, with `ahead`
        SEND_OTHER,    // bytes that differ from the file meant at that place, with `ahead`
        SEND_PLAIN,    // the slice of the file meant, as a client sending one at a time does
        CUT,           // the slice with `ahead`, its request ending before the form does
        FOLDER_MOVED,  // « Changer le dossier » in the window
        HIDDEN_CUT,    // someone cuts the hidden file to `offset` bytes
    };
    AheadStep(What w, std::uint64_t at, std::uint64_t n = 0, long answer = 0, std::uint64_t held = 0)
        : what(w), offset(at), size(n), status(answer), received(held) {}
    What what;
    std::uint64_t offset;
    std::uint64_t size;
    long status;
    std::uint64_t received;
};

struct AheadCase {
    AheadCase(const char* n, std::uint64_t t, std::vector<AheadStep> s,
              std::vector<std::pair<std::uint64_t, std::uint64_t>> held = {}, bool done = true)
        : name(n), total(t), steps(std::move(s)), held_ranges(std::move(held)), published(done) {}
    const char* name;
    std::uint64_t total;
    std::vector<AheadStep> steps;
    // Once the steps are done: published whole, or these ranges of the hidden file hold the
    // bytes meant (and the upload goes after a day of silence).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> held_ranges;
    bool published;
};

class SlicesAhead : public Upload, public ::testing::WithParamInterface<AheadCase> {};

TEST_P(SlicesAhead, KeepWhatArrivesAndAnswerTheBytesHeldFromZero) {
    const AheadCase& c = GetParam();
    const std::string name = "clip_" + STAMP + ".mp4";
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const AheadStep& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        std::pair<int, json> r;
        switch (s.what) {
            case AheadStep::FOLDER_MOVED:
                state.set_reception_folder(tmp.path() / "Nouveau dossier");
                continue;
            case AheadStep::HIDDEN_CUT:
                for (const auto& e : entries())
                    if (e.rfind(UPLOAD_TEMP_PREFIX, 0) == 0) fs::resize_file(reception / e, s.offset);
                continue;
            case AheadStep::SEND_PLAIN: {
                const auto plain = post(slice_parts(UPLOAD_ID, s.offset, c.total, meant(s.offset, s.size)));
                r = {plain.status, json::parse(plain.body, nullptr, false)};
                break;
            }
            default: {
                std::string bytes = meant(s.offset, s.size);
                if (s.what == AheadStep::SEND_OTHER)
                    for (char& b : bytes) b = static_cast<char>(b ^ 0x55);
                r = post_raw(ahead_body(s.offset, c.total, bytes, s.what == AheadStep::CUT));
            }
        }
        EXPECT_EQ(r.first, s.status) << r.second;
        EXPECT_EQ(r.second["received"], s.received) << r.second;
        // The file is named once, by the request that brought the last bytes missing.
        EXPECT_EQ(r.second.contains("files"), s.received == c.total && s.status == 200) << r.second;
    }
    const fs::path folder = state.reception_folder();
    if (c.published) {
        EXPECT_EQ(test::entries(folder), std::vector<std::string>{name});
        EXPECT_TRUE(test::read_file(folder / name) == meant(0, c.total));
        if (folder != reception) {
            EXPECT_EQ(entries(), std::vector<std::string>{});
        }
        return;
    }
    EXPECT_TRUE(log_lines().empty());
    for (const auto& [begin, end] : c.held_ranges)
        EXPECT_TRUE(hidden_bytes(reception, begin, end - begin) == meant(begin, end - begin)) << begin << "-" << end;
    // Never completed: after a day of silence the hidden file goes.
    clock.advance(std::chrono::hours(25));
    EXPECT_EQ(test::http_get(url("/ping?token=" + TOKEN)).status, 200);
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

// Slices of one byte at every other place past the first: as many ranges ahead as are kept.
AheadCase too_many_ranges() {
    AheadCase c{"TooManyRangesAhead", 40, {}, {}, false};
    for (std::uint64_t at = 2; at <= 32; at += 2) c.steps.push_back({AheadStep::SEND, at, 1, 200, 0});
    c.steps.push_back({AheadStep::SEND, 34, 1, 409, 0});
    // The first fills the gap before the first range: held up to it, and room again.
    c.steps.push_back({AheadStep::SEND, 0, 2, 200, 3});
    c.steps.push_back({AheadStep::SEND, 34, 1, 200, 3});
    for (std::uint64_t at = 2; at <= 34; at += 2) c.held_ranges.push_back({at, at + 1});
    return c;
}

constexpr std::uint64_t MiB = 1024 * 1024;

using A = AheadStep;
INSTANTIATE_TEST_SUITE_P(
    OutOfOrder, SlicesAhead,
    ::testing::Values(
        AheadCase{
            "AheadThenTheGapFilled", 12, {{A::SEND, 4, 4, 200, 0}, {A::SEND, 0, 4, 200, 8}, {A::SEND, 8, 4, 200, 12}}},
        AheadCase{
            "TheLastSliceFirst", 12, {{A::SEND, 8, 4, 200, 0}, {A::SEND, 4, 4, 200, 0}, {A::SEND, 0, 4, 200, 12}}},
        // Sent again, even with other bytes: what is held stays as it was.
        AheadCase{"Duplicate",
                  12,
                  {{A::SEND, 4, 4, 200, 0},
                   {A::SEND, 4, 4, 200, 0},
                   {A::SEND_OTHER, 4, 4, 200, 0},
                   {A::SEND, 0, 4, 200, 8},
                   {A::SEND_OTHER, 4, 4, 200, 8},
                   {A::SEND, 8, 4, 200, 12}}},
        // Only the bytes not held yet are written: held ones stay as they were.
        AheadCase{"Overlapping",
                  12,
                  {{A::SEND, 4, 4, 200, 0},
                   {A::SEND, 6, 4, 200, 0},
                   {A::SEND, 2, 4, 200, 0},
                   {A::SEND_OTHER, 3, 6, 200, 0},
                   {A::SEND, 0, 3, 200, 10},
                   {A::SEND, 9, 3, 200, 12}}},
        // The client at the held offset fills the gap as it always did.
        AheadCase{"GapFilledOneSliceAtATime",
                  12,
                  {{A::SEND, 8, 4, 200, 0}, {A::SEND_PLAIN, 0, 4, 200, 4}, {A::SEND_PLAIN, 4, 4, 200, 12}}},
        AheadCase{"AGapNeverFilled",
                  12,
                  {{A::SEND, 0, 4, 200, 4}, {A::SEND, 8, 4, 200, 4}, {A::SEND, 4, 0, 200, 4}},
                  {{0, 4}, {8, 12}},
                  false},
        // Cut short, a slice ahead adds nothing; a slice running past the total neither.
        AheadCase{"CutOrTooLongAhead",
                  12,
                  {{A::CUT, 4, 4, 400, 0},
                   {A::SEND, 8, 5, 400, 0},
                   {A::SEND, 0, 6, 200, 6},
                   {A::SEND, 8, 4, 200, 6},
                   {A::SEND, 4, 4, 200, 12}}},
        // Without `ahead`, slices past the held offset and replays running past it are refused as
        // always; with it, a replay running past it brings its new bytes.
        AheadCase{"WithoutAheadAsBefore",
                  12,
                  {{A::SEND_PLAIN, 4, 4, 409, 0},
                   {A::SEND_PLAIN, 0, 4, 200, 4},
                   {A::SEND_PLAIN, 8, 4, 409, 4},
                   {A::SEND_PLAIN, 2, 4, 409, 4},
                   {A::SEND, 2, 4, 200, 6},
                   {A::SEND, 6, 6, 200, 12}}},
        // Up to 128 MiB past the bytes held, and no further.
        AheadCase{"BeyondTheWindow",
                  130 * MiB,
                  {{A::SEND, 128 * MiB + 1, 4, 409, 0},
                   {A::SEND, 128 * MiB, 4, 200, 0},
                   {A::SEND, 0, 4, 200, 4},
                   {A::SEND, 128 * MiB + 5, 4, 409, 4},
                   {A::SEND, 128 * MiB + 4, 4, 200, 4}},
                  {{0, 4}, {128 * MiB, 128 * MiB + 8}},
                  false},
        too_many_ranges(),
        // The window changed folders between slices: the file ends in the new one.
        AheadCase{
            "FolderChangedWithAGap", 12, {{A::SEND, 8, 4, 200, 0}, {A::FOLDER_MOVED, 0}, {A::SEND, 0, 8, 200, 12}}},
        // Someone cuts the hidden file: what lies past its end is no longer held.
        AheadCase{"HiddenFileCutShort",
                  12,
                  {{A::SEND, 0, 4, 200, 4},
                   {A::SEND, 6, 2, 200, 4},
                   {A::SEND, 9, 3, 200, 4},
                   {A::HIDDEN_CUT, 10},
                   {A::SEND, 4, 2, 200, 8},
                   {A::SEND, 8, 2, 200, 10},
                   {A::SEND, 10, 2, 200, 12}}},
        AheadCase{"HiddenFileCutBeforeTheHeldOffset",
                  12,
                  {{A::SEND, 0, 6, 200, 6},
                   {A::SEND, 8, 4, 200, 6},
                   {A::HIDDEN_CUT, 3},
                   {A::SEND, 6, 2, 200, 3},
                   {A::SEND, 3, 9, 200, 12}}}),
    [](const ::testing::TestParamInfo<AheadCase>& info) { return std::string(info.param.name); });

// A slice sent by itself, its last bytes held back until send_rest().
class SliceInFlight {
public:
    SliceInFlight(std::uint16_t port, std::uint64_t offset, std::uint64_t total, const std::string& bytes)
        : client_(port), body_(ahead_body(offset, total, bytes)) {
        EXPECT_TRUE(client_.send_all(request_head(body_.size()) + body_.substr(0, body_.size() - HELD_BACK)));
    }
    std::pair<int, json> send_rest() {
        client_.send_all(body_.substr(body_.size() - HELD_BACK));
        const std::string reply = client_.read_all(5000);
        if (reply.empty()) return {0, json()};  // the server ended the connection
        const int status = test::status_of(reply);
        return {status, json::parse(reply.substr(reply.find("\r\n\r\n") + 4), nullptr, false)};
    }

private:
    static constexpr std::size_t HELD_BACK = 1000;
    test::RawClient client_;
    std::string body_;
};

// Two slices of one file on two connections at the same moment, each written at its place;
// a third over bytes one of them is writing is refused, and one silent for long loses them.
TEST_F(Upload, SlicesInFlightTogetherEachWriteTheirOwnBytes) {
    const std::uint64_t half = 2 * MiB, total = 2 * half;
    auto bytes_there = [&](std::uint64_t at, std::uint64_t size) {
        return eventually([&] { return hidden_bytes(reception, at, size) == meant(at, size); });
    };
    SliceInFlight first(server->port(), 0, total, meant(0, half));
    SliceInFlight second(server->port(), half, total, meant(half, half));
    ASSERT_TRUE(bytes_there(0, half - 2000));
    ASSERT_TRUE(bytes_there(half, half - 2000));

    // Over bytes being written a moment ago: refused, whatever it brings.
    for (const std::uint64_t at : {std::uint64_t{0}, half, half + 4096}) {
        const auto [status, answer] = post_raw(ahead_body(at, total, std::string(100, 'X')));
        EXPECT_EQ(status, 409) << at << " " << answer;
        EXPECT_EQ(answer["received"], 0) << at;
    }
    // Begun where no one writes but running into the second's bytes: refused there.
    const auto [into_status, into] = post_raw(ahead_body(half - 200, total, std::string(1000, 'X')));
    EXPECT_EQ(into_status, 409) << into;
    EXPECT_EQ(into["received"], 0) << into;
    ASSERT_TRUE(bytes_there(half, half - 2000));
    // Silent for long, the second loses its bytes to a slice sent again in its place.
    clock.advance(std::chrono::seconds(4));
    // The newcomer brings the very bytes the second wrote: spoil a few of those on disk first, so
    // that its writing them shows when the range has changed hands.
    spoil_hidden_bytes(reception, half, 4096);
    SliceInFlight again(server->port(), half, total, meant(half, half));
    ASSERT_TRUE(bytes_there(half, 4096));
    // Cut at its next byte: the connection ends there.
    EXPECT_EQ(second.send_rest().first, 0);

    const auto [again_status, again_answer] = again.send_rest();
    EXPECT_EQ(again_status, 200) << again_answer;
    EXPECT_EQ(again_answer, (json{{"success", true}, {"received", 0}}));
    const auto [status, answer] = first.send_rest();
    EXPECT_EQ(status, 200) << answer;
    EXPECT_EQ(answer["received"], total);
    const std::string name = "clip_20231114_231324.mp4";  // four seconds after the others
    EXPECT_EQ(answer["files"], json::array({name}));
    EXPECT_EQ(entries(), std::vector<std::string>{name});
    EXPECT_TRUE(saved(name) == meant(0, total));
}

}  // namespace
}  // namespace plovarin::upload_test
