#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/http/http.h"

typedef struct z_stream_s z_stream;

namespace plovarin {

// The send folder's media as a ZIP archive, written by our own small writer while it is sent:
// the first bytes leave at once and memory stays flat whatever the folder holds.
//
// Every entry is Deflate (method 8). Pictures and videos that are compressed already go in as
// Deflate's stored blocks, which cost a CRC and a copy per byte and have a size known in
// advance; when every entry is such, the archive's whole layout follows from the folder's names,
// sizes and times alone, so its length is known before the first byte and any byte range of it
// can be made on its own, reading each file only from where the range needs it. .bmp and .avi
// really shrink: they are compressed, and the archive's length is then unknown.
class ZipStream final : public StreamSource {
public:
    enum class Start {
        READY,      // at least one media file: the stream can go
        NO_FOLDER,  // missing, or not a folder
        EMPTY,      // no media file that opens
        FAILED,     // the folder can't be read
    };
    // Looks at every media file of `folder` (each is opened once, so files that can't be read
    // are left out) before any byte goes out, so that the answers that can't be given once the
    // stream has begun (404, 500) are still possible.
    static Start open(const std::filesystem::path& folder, std::shared_ptr<ZipStream>& out);

    ~ZipStream() override;
    ZipStream(const ZipStream&) = delete;
    ZipStream& operator=(const ZipStream&) = delete;

    // The archive's length, when every entry is stored blocks.
    std::optional<std::uint64_t> length() const;
    // A strong validator of the archive's bytes, made from the entries' names and the state of
    // their files (size, modification time, identity, change time) in their order; empty when
    // the length is unknown.
    const std::string& etag() const { return etag_; }
    // Limits the stream to bytes first..last (both included) of the archive. Known length only.
    void restrict_to(std::uint64_t first, std::uint64_t last);

    std::ptrdiff_t read(char* buf, std::size_t max) override;

    struct Entry;

private:
    ZipStream();

    enum class Phase { HEADER, DATA, DESCRIPTOR, CENTRAL, TAIL, DONE };

    bool start_data(std::uint64_t data_pos);
    std::ptrdiff_t stored_data(char* buf, std::size_t max);
    std::ptrdiff_t deflated_data(char* buf, std::size_t max);
    bool finish_entry_crc();
    bool crc_of(Entry& e);
    bool open_entry_file(const Entry& e);
    void remember_partial_crc();
    void build_small();
    std::uint64_t central_offset() const;

    std::filesystem::path folder_;
    std::vector<Entry> entries_;
    std::string etag_;
    bool known_length_ = false;
    std::uint64_t total_ = 0;

    Phase phase_ = Phase::HEADER;
    std::size_t index_ = 0;  // the entry (or central record) being written
    std::uint64_t pos_ = 0;  // archive offset of the next byte out
    std::uint64_t end_ = UINT64_MAX;
    std::string small_;  // a header, descriptor, central record or the tail
    std::size_t small_pos_ = 0;
    std::uint64_t central_start_ = 0;
    std::uint64_t central_end_ = 0;
    std::uint64_t skip_ = 0;  // bytes of the next piece that lie before the range

    // The entry whose data is being written.
    FileDescriptor fd_;
    std::uint64_t data_pos_ = 0;  // offset within the entry's Deflate stream (stored blocks)
    std::uint64_t file_pos_ = 0;  // where the next read of the file lands
    std::uint64_t crc_pos_ = 0;   // the CRC covers the file's bytes [0, crc_pos_)
    std::uint32_t crc_ = 0;
    std::uint64_t crc_gap_ = 0;  // when not 0: crc_ is of [crc_gap_, crc_pos_) only
    bool data_started_ = false;
    std::unique_ptr<z_stream> z_;
    std::vector<char> input_;
    bool input_eof_ = false;
    bool failed_ = false;
};

}  // namespace plovarin
