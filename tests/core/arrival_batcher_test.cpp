/*
 * Plays scripted scenarios against ArrivalBatcher to check when received files become a notice and
 * what that notice says. Each case is a list of steps; the loop turns them into calls to
 * file_received, advance and tick on one batcher with a quiet time of four seconds, while a
 * recording notifier keeps what comes out. Notices are compared after the last step, in the order
 * they were told, and nothing may still be pending by then.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/arrival_batcher.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr std::uint64_t MIB = 1024 * 1024;

class RecordingNotifier final : public ArrivalNotifier {
public:
    // Copies the notice, so it can still be compared once the batcher has gone on to later steps.
    void notify_arrival(const ArrivalNotice& notice) override { notices.push_back(notice); }
    std::vector<ArrivalNotice> notices;
};

// One step of a scenario: a file arrives, the clock moves, or the program looks (with the
// transfer flag as the shared status has it).
struct Step {
    enum Kind { file, wait, look } kind;
    std::string name;
    std::uint64_t size = 0;
    int seconds = 0;
    bool transfer = false;
};
Step file(std::string name, std::uint64_t size) { return {Step::file, std::move(name), size, 0, false}; }
// A negative count sets the clock back: wait(-3600) moves it one hour into the past.
Step wait(int s) { return {Step::wait, {}, 0, s, false}; }
Step look(bool transfer = false) { return {Step::look, {}, 0, 0, transfer}; }

struct Told {
    std::string title;
    std::string message;
    std::size_t count;
};

TEST(ArrivalBatcher, OneNoticePerBatchOnceTheUploadsAreOver) {
    std::vector<Step> twelve;
    // Multiplying before dividing keeps the share exact: 47185920 / 12 is 3932160 bytes with no
    // remainder, so the twelve files add up to the 45 Mo of the expected title. With 45 / 12
    // first, integer division would give 3.
    for (int i = 1; i <= 12; ++i) twelve.push_back(file("IMG_" + std::to_string(i) + ".jpg", 45 * MIB / 12));
    twelve.push_back(wait(1));
    twelve.push_back(look());
    twelve.push_back(wait(3));
    twelve.push_back(look());

    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<Told> told;
    };
    // In the sliced upload, look(false) comes 35 seconds after a.jpg and must still stay silent,
    // because the look just before it saw a transfer and so restarted the quiet time. Telling
    // there would give two notices instead of one for 1 + 200 = 201 Mo.
    const std::vector<Case> cases = {
        {"nothing received: nothing told", {look(), wait(10), look(), look(true), wait(10), look()}, {}},
        {"one file, told once after the quiet time",
         {file("IMG_1.jpg", 3355443), look(), wait(3), look(), wait(1), look(), wait(10), look()},
         {{"1 fichier reçu (3,2 Mo)", "IMG_1.jpg", 1}}},
        {"several files, one notice with the last one's name",
         twelve,
         {{"12 fichiers reçus (45 Mo)", "Dernier : IMG_12.jpg", 12}}},
        {"a file while a sliced upload goes on: nothing until it has ended and the quiet time passed",
         {file("a.jpg", MIB), wait(5), look(true), wait(30), look(true), look(false), wait(3), look(),
          file("big.mp4", 200 * MIB), wait(3), look(), wait(1), look()},
         {{"2 fichiers reçus (201 Mo)", "Dernier : big.mp4", 2}}},
        {"two batches separated by a pause",
         {file("a.jpg", MIB), wait(4), look(), wait(60), look(), file("b.jpg", 2 * MIB), wait(2), look(),
          file("c.jpg", 2 * MIB), wait(4), look()},
         {{"1 fichier reçu (1 Mo)", "a.jpg", 1}, {"2 fichiers reçus (4 Mo)", "Dernier : c.jpg", 2}}},
        {"a clock set back restarts the wait instead of holding the batch",
         {file("a.jpg", MIB), wait(-3600), look(), wait(3), look(), wait(1), look()},
         {{"1 fichier reçu (1 Mo)", "a.jpg", 1}}},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::FixedClock clock;
        RecordingNotifier notifier;
        // Declared after the clock and the notifier, so it is destroyed before them. Every case
        // gets a fresh set, and no batch leaks into the next.
        ArrivalBatcher batcher(clock, notifier, seconds(4));
        const fs::path folder = fs::path("Réception") / "Plovarin";
        for (const Step& s : c.steps) {
            switch (s.kind) {
                case Step::file:
                    batcher.file_received(s.name, s.size, folder);
                    break;
                case Step::wait:
                    clock.advance(seconds(s.seconds));
                    break;
                case Step::look:
                    batcher.tick(s.transfer);
                    break;
            }
        }
        // Must stop the test on a mismatch, as the loop below indexes both lists by the expected
        // count.
        ASSERT_EQ(notifier.notices.size(), c.told.size());
        for (std::size_t i = 0; i < c.told.size(); ++i) {
            EXPECT_EQ(notifier.notices[i].title, c.told[i].title);
            EXPECT_EQ(notifier.notices[i].message, c.told[i].message);
            EXPECT_EQ(notifier.notices[i].count, c.told[i].count);
            EXPECT_EQ(notifier.notices[i].folder, folder);
        }
        EXPECT_EQ(batcher.pending_count(), 0u);
    }
}

}  // namespace
}  // namespace plovarin
