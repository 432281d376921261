/*
 * Adds each received file to one pending batch and leaves it to tick(), called again and again, to
 * decide from the clock when that batch is told and emptied.
 */
#include "core/arrival_batcher.h"

#include "core/size_text.h"

namespace plovarin {

std::string arrival_title(std::size_t count, std::uint64_t bytes) {
    const std::string what = count == 1 ? " fichier reçu (" : " fichiers reçus (";
    return std::to_string(count) + what + french_size(bytes) + ")";
}

ArrivalBatcher::ArrivalBatcher(const Clock& clock, ArrivalNotifier& notifier, std::chrono::system_clock::duration quiet)
    : clock_(clock), notifier_(notifier), quiet_(quiet) {}

void ArrivalBatcher::file_received(const std::string& name, std::uint64_t size, const std::filesystem::path& folder) {
    ++count_;
    bytes_ += size;
    last_name_ = name;
    folder_ = folder;
    last_activity_ = clock_.now();
}

bool ArrivalBatcher::tick(bool transfer_in_progress) {
    const auto now = clock_.now();
    // A clock set back (the user or the time service) would hold the batch for as long: the
    // wait starts again from now instead.
    if (transfer_in_progress || now < last_activity_) last_activity_ = now;
    // With a quiet time of 4 s and the last activity at 10 s, a look at 13 s returns false and one
    // at 14 s tells the batch.
    if (count_ == 0 || now - last_activity_ < quiet_) return false;

    ArrivalNotice notice;
    notice.count = count_;
    notice.bytes = bytes_;
    notice.last_name = last_name_;
    notice.folder = folder_;
    notice.title = arrival_title(count_, bytes_);
    notice.message = count_ == 1 ? last_name_ : "Dernier : " + last_name_;
    // Emptied before the notifier is called, so a file reported from inside that call opens a new
    // batch.
    count_ = 0;
    bytes_ = 0;
    last_name_.clear();
    folder_.clear();
    notifier_.notify_arrival(notice);
    return true;
}

}  // namespace plovarin
