#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace plovarin {

// A file the PC saved under a client's id: its name in `folder`, and its size.
struct PublishedFile {
    std::string name;
    std::uint64_t size = 0;
    std::filesystem::path folder;
};

// The ids of the files published in this run, so that a file sent again under its id (its answer
// was lost on the way back) is recognised and never saved twice: one-request parts by their
// `file_id`, files sent in slices by their `upload_id`. Ids come from the client; they only ever
// find a record here, never name a file.
//
// Only the most recent ids are kept, the oldest forgotten first: 100,000 by default, far more
// than a phone resends within a run, at about 250 bytes each (25 MB when full; the folder is
// kept once for all the files saved in it). Lookups cost the same whatever the table holds.
//
// Publishing is claimed per id: of two requests that bring the same file at once, only the one
// holding the claim publishes; the other waits for it and takes its result, or the claim when it
// failed. The table also tells which ids a request is writing right now.
class PublishedFiles {
public:
    static constexpr std::size_t DEFAULT_CAPACITY = 100000;
    explicit PublishedFiles(std::size_t capacity = DEFAULT_CAPACITY);
    PublishedFiles(const PublishedFiles&) = delete;
    PublishedFiles& operator=(const PublishedFiles&) = delete;

    std::optional<PublishedFile> find(const std::string& id) const;

    // The file published under `id`, or nothing when the caller now holds the claim to publish
    // it: it must then call publish() or release(). Waits while another holds the claim.
    std::optional<PublishedFile> claim(const std::string& id);
    // Records `file` under `id` as the most recent, the claim on it released.
    void publish(const std::string& id, PublishedFile file);
    // The claim's holder could not publish: the next one in line may.
    void release(const std::string& id);
    // `id` was given to other bytes (a sliced upload started afresh): it is no longer known.
    void forget(const std::string& id);

    // A request writes a file under `id`, from its part's first byte to its end.
    void begin_writing(const std::string& id);
    void end_writing(const std::string& id);
    bool writing(const std::string& id) const;

    std::size_t size() const;

private:
    struct Entry {
        std::string name;
        std::uint64_t size = 0;
        std::shared_ptr<const std::filesystem::path> folder;
        std::list<const std::string*>::iterator pos;
    };
    static PublishedFile file_of(const Entry& e) { return PublishedFile{e.name, e.size, *e.folder}; }
    void erase_locked(const std::string& id);

    const std::size_t capacity_;
    mutable std::mutex m_;
    std::condition_variable claim_released_;
    std::unordered_map<std::string, Entry> published_;
    std::list<const std::string*> order_;  // the ids in published_, oldest first
    std::shared_ptr<const std::filesystem::path> last_folder_;
    std::unordered_set<std::string> claimed_;
    std::unordered_map<std::string, int> writers_;
};

}  // namespace plovarin
