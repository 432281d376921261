#include "server/zip_stream.h"

#include <algorithm>
#include <cstring>

#include <archive.h>
#include <archive_entry.h>

#include "core/paths.h"
#include "core/platform.h"
#include "server/send_folder.h"

namespace plovarin {

namespace fs = std::filesystem;

namespace {

// Input is read and compressed this much at a time; libarchive hands out blocks of the same
// size, so what waits to be sent stays around two blocks.
constexpr std::size_t CHUNK = 64 * 1024;

}  // namespace

struct ZipWriteCallback {
    static la_ssize_t write(archive*, void* self, const void* data, size_t size) {
        if (!static_cast<ZipStream*>(self)->take_output(data, size)) return -1;
        return static_cast<la_ssize_t>(size);
    }
};

ZipStream::Start ZipStream::open(const fs::path& folder, std::shared_ptr<ZipStream>& out) {
    std::shared_ptr<ZipStream> z(new ZipStream);
    switch (open_folder(folder, z->it_)) {
        case FolderWalk::MISSING:
            return Start::NO_FOLDER;
        case FolderWalk::FAILED:
            return Start::FAILED;
        case FolderWalk::OPEN:
            break;
    }
    bool found = false;
    if (!z->next_media(found)) return Start::FAILED;
    if (!found) return Start::EMPTY;

    z->archive_ = archive_write_new();
    z->entry_ = archive_entry_new();
    if (!z->archive_ || !z->entry_) return Start::FAILED;
    // UTF-8 names with the language-encoding flag (bit 11); level 1 because Deflate is the
    // bottleneck and photos and videos hardly compress anyway; 64 KiB blocks and no padding
    // of the last one.
    if (archive_write_set_format_zip(z->archive_) != ARCHIVE_OK ||
        archive_write_set_options(
            z->archive_, "zip:compression=deflate,zip:compression-level=1,zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
        archive_write_set_bytes_per_block(z->archive_, static_cast<int>(CHUNK)) != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(z->archive_, 1) != ARCHIVE_OK ||
        archive_write_open2(z->archive_, z.get(), nullptr, &ZipWriteCallback::write, nullptr, nullptr) != ARCHIVE_OK)
        return Start::FAILED;
    z->input_.resize(CHUNK);
    z->output_.reserve(2 * CHUNK);
    out = std::move(z);
    return Start::READY;
}

ZipStream::~ZipStream() {
    // A stream dropped before its end (the client left): freeing the archive still ends the
    // open entry and writes the central directory. Those bytes go nowhere, but their writes must
    // succeed: when one fails mid-entry, libarchive returns before ending its Deflate stream and
    // that state (some 260 KiB) is lost with every abandoned download.
    abandoned_ = true;
    if (archive_) archive_write_free(archive_);
    if (entry_) archive_entry_free(entry_);
}

bool ZipStream::take_output(const void* data, std::size_t size) {
    if (abandoned_) return true;
    const auto* p = static_cast<const char*>(data);
    output_.insert(output_.end(), p, p + size);
    return true;
}

bool ZipStream::next_media(bool& found) {
    found = false;
    std::error_code ec;
    for (; it_ != fs::directory_iterator(); it_.increment(ec)) {
        if (ec) return false;
        const fs::directory_entry& entry = *it_;
        const std::string name = entry_name(entry);
        if (media_kind(name).empty()) continue;
        std::error_code fec;
        // Links are followed; a FIFO or device must never be opened (it would block or worse).
        if (!entry.is_regular_file(fec)) continue;
        Pending p;
        p.path = entry.path();
        p.name = name;
        p.fd = FileDescriptor(platform::open_for_reading(p.path, fec));
        if (!p.fd) continue;
        const auto info = platform::file_info(p.fd.get(), fec);
        if (!info || !info->regular) continue;
        p.size = info->size;
        p.mtime = info->mtime;
        current_ = std::move(p);
        has_current_ = true;
        found = true;
        it_.increment(ec);
        return !ec;
    }
    return !ec;
}

bool ZipStream::begin_entry() {
    archive_entry_clear(entry_);
    // The name the listing gives, valid UTF-8 whatever the disk holds: libarchive can't convert
    // anything else, and fails on it badly.
#ifdef _WIN32
    archive_entry_copy_pathname_w(entry_, path_from_utf8(current_.name).c_str());
#else
    archive_entry_set_pathname_utf8(entry_, current_.name.c_str());
#endif
    archive_entry_set_filetype(entry_, AE_IFREG);
    archive_entry_set_perm(entry_, 0644);
    // DOS time can't go before 1980; the real date stays in the extended timestamp field.
    archive_entry_set_mtime(entry_, static_cast<time_t>(current_.mtime), 0);
    // The size decides, entry by entry, whether ZIP64 fields are needed.
    archive_entry_set_size(entry_, static_cast<la_int64_t>(current_.size));
    if (archive_write_header(archive_, entry_) < ARCHIVE_WARN) return false;
    has_current_ = false;
    in_entry_ = true;
    remaining_ = current_.size;
    return true;
}

bool ZipStream::produce() {
    if (in_entry_) {
        if (remaining_ > 0) {
            std::error_code ec;
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input_.size()));
            const std::ptrdiff_t n = platform::read_some(current_.fd.get(), input_.data(), want, ec);
            // A file cut short since it was measured fails too: its entry's header already
            // promised the size, and padding would hand the phone a file that isn't the one on
            // disk.
            if (n <= 0) return false;
            remaining_ -= static_cast<std::uint64_t>(n);
            return archive_write_data(archive_, input_.data(), static_cast<size_t>(n)) == n;
        }
        if (archive_write_finish_entry(archive_) < ARCHIVE_WARN) return false;
        in_entry_ = false;
        current_ = Pending{};  // closes the file before the next one opens
        return true;
    }
    if (has_current_) return begin_entry();
    bool found = false;
    if (!next_media(found)) return false;
    if (found) return true;
    // The central directory, and the end of the body.
    if (archive_write_close(archive_) != ARCHIVE_OK) return false;
    done_ = true;
    return true;
}

std::ptrdiff_t ZipStream::read(char* buf, std::size_t max) {
    while (output_pos_ == output_.size()) {
        output_.clear();
        output_pos_ = 0;
        if (done_) return 0;
        if (!produce()) return -1;
    }
    const std::size_t n = std::min(max, output_.size() - output_pos_);
    std::memcpy(buf, output_.data() + output_pos_, n);
    output_pos_ += n;
    return static_cast<std::ptrdiff_t>(n);
}

}  // namespace plovarin
