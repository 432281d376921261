#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/http.h"

struct archive;
struct archive_entry;

namespace plovarin {

// The send folder's media as a ZIP archive, made while it is sent: each read() compresses the
// next piece of the current file, so the first bytes leave at once and memory stays flat
// whatever the folder holds. One file is open at a time; the folder is walked as it goes.
class ZipStream final : public StreamSource {
public:
    enum class Start {
        READY,      // at least one media file opened: the stream can go
        NO_FOLDER,  // missing, or not a folder
        EMPTY,      // no media file that opens
        FAILED,     // the folder can't be read
    };
    // Looks into `folder` and opens its first media file, before any byte goes out, so that the
    // answers that can't be given once the stream has begun (404, 500) are still possible.
    static Start open(const std::filesystem::path& folder, std::shared_ptr<ZipStream>& out);

    ~ZipStream() override;
    ZipStream(const ZipStream&) = delete;
    ZipStream& operator=(const ZipStream&) = delete;

    std::ptrdiff_t read(char* buf, std::size_t max) override;

private:
    ZipStream() = default;

    struct Pending {
        FileDescriptor fd;
        std::filesystem::path path;
        std::string name;  // entry_name(): the name in the archive
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
    };

    // Moves the walk on to the next media file that opens. False when the folder can't be read.
    bool next_media(bool& found);
    // One step of the archive: an entry header, one piece of data, the end of an entry, or the
    // central directory. False on any failure.
    bool produce();
    bool begin_entry();
    // Where libarchive's blocks go; dropped once the client is gone.
    bool take_output(const void* data, std::size_t size);
    friend struct ZipWriteCallback;

    std::filesystem::directory_iterator it_;
    archive* archive_ = nullptr;
    archive_entry* entry_ = nullptr;
    Pending current_;
    bool has_current_ = false;  // current_ holds an open file not yet begun
    bool in_entry_ = false;     // current_'s data is being written
    std::uint64_t remaining_ = 0;
    bool done_ = false;
    bool abandoned_ = false;
    std::vector<char> input_;
    std::vector<char> output_;
    std::size_t output_pos_ = 0;
};

}  // namespace plovarin
