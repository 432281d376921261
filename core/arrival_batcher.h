#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/clock.h"

namespace plovarin {

// Word of a batch of received files, for the user who is not looking at the window.
struct ArrivalNotice {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    std::string last_name;         // the last file's name as saved
    std::filesystem::path folder;  // where the last file was saved
    std::string title;             // « 12 fichiers reçus (45 Mo) »
    std::string message;           // the last file's name
};

// The title of a batch: « 1 fichier reçu (3,2 Mo) », « 12 fichiers reçus (45 Mo) ».
std::string arrival_title(std::size_t count, std::uint64_t bytes);

// Where the word of a batch goes: the tray's notification in the program, a recorder in tests.
class ArrivalNotifier {
public:
    virtual ~ArrivalNotifier() = default;
    virtual void notify_arrival(const ArrivalNotice& notice) = 0;
};

// Gathers received files into batches: a phone sending 300 photos gets one notification once
// it is done, not 300. A batch is told once no file has arrived and no upload has been under way
// for `quiet`. Driven from one thread: told each file, and looked at regularly with the
// transfer flag of the shared status.
class ArrivalBatcher {
public:
    static constexpr std::chrono::seconds DEFAULT_QUIET{4};

    ArrivalBatcher(const Clock& clock, ArrivalNotifier& notifier,
                   std::chrono::system_clock::duration quiet = DEFAULT_QUIET);

    // A file was saved under `name` (its final name) in `folder`.
    void file_received(const std::string& name, std::uint64_t size, const std::filesystem::path& folder);

    // A look at the time: `transfer_in_progress` tells whether an upload (a sliced one between
    // its slices included) is under way. Tells the batch and starts a new one when it is over;
    // true when it did.
    bool tick(bool transfer_in_progress);

    std::size_t pending_count() const { return count_; }

private:
    const Clock& clock_;
    ArrivalNotifier& notifier_;
    std::chrono::system_clock::duration quiet_;

    std::size_t count_ = 0;
    std::uint64_t bytes_ = 0;
    std::string last_name_;
    std::filesystem::path folder_;
    // The last file or the last look that saw an upload under way.
    std::chrono::system_clock::time_point last_activity_{};
};

}  // namespace plovarin
