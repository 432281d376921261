#include "server/zip_stream.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include <zlib.h>

#include "core/ascii_text.h"
#include "core/platform.h"
#include "server/filename.h"
#include "server/send_folder.h"

// Format notes (PKWARE's APPNOTE; all numbers little-endian).
//
// Archive = for each entry [local header][Deflate data][data descriptor], then one central
// record per entry, then (when a count, size or offset outgrows its classic field) the ZIP64
// end record and its locator, then the end record.
//
// - Every entry sets flag bit 3: its CRC-32 is known only once its bytes have gone by, so the
//   local header carries zeros and the descriptor after the data carries CRC and sizes. The
//   layout stays the same whatever the bytes are, which is what lets a range be made alone.
// - Flag bit 11 marks a name that isn't plain ASCII: it is UTF-8.
// - Stored blocks (Deflate block type 00): one byte with BFINAL in bit 0 and BTYPE 00 (so 0x00,
//   or 0x01 for the last block), LEN and its complement NLEN on 16 bits, then LEN raw bytes,
//   LEN <= 65,535. An empty file is one empty final block. Size: n + 5 per block.
// - ZIP64, entry by entry: an entry whose compressed size could reach 0xFFFFFFFF writes 0xFFFFFFFF
//   in the local header's size fields with a ZIP64 extra field (0x0001) holding both sizes (zero
//   here, as bit 3 wants), and a descriptor with 8-byte sizes; its central record likewise. A
//   local header past 4 GiB puts its offset in the central record's ZIP64 field. ZIP64 fields
//   appear only for classic fields set to all ones, in the order size, compressed size, offset.
// - Times: DOS date and time in local time (two-second steps, 1980 to 2107; earlier files say
//   1980-01-01 00:00:00), and the exact second in the extended timestamp field (0x5455).
// - Entries are "made by" Unix (3) so that readers take the external attributes as a 0644
//   regular file.

namespace plovarin {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t LOCAL_SIG = 0x04034b50;
constexpr std::uint32_t DESCRIPTOR_SIG = 0x08074b50;
constexpr std::uint32_t CENTRAL_SIG = 0x02014b50;
constexpr std::uint32_t ZIP64_END_SIG = 0x06064b50;
constexpr std::uint32_t ZIP64_LOCATOR_SIG = 0x07064b50;
constexpr std::uint32_t END_SIG = 0x06054b50;
constexpr std::uint64_t MAX32 = 0xFFFFFFFFu;
constexpr std::uint64_t MAX16 = 0xFFFFu;
constexpr std::uint16_t FLAG_DESCRIPTOR = 1u << 3;
constexpr std::uint16_t FLAG_UTF8 = 1u << 11;
constexpr std::uint16_t METHOD_DEFLATE = 8;
constexpr std::uint16_t MADE_BY_UNIX = 3u << 8;

constexpr std::uint64_t BLOCK = 65535;  // raw bytes of a full stored block
constexpr std::uint64_t BLOCK_HEAD = 5;
constexpr std::size_t TIMESTAMP_EXTRA = 9;
constexpr std::size_t ZIP64_TAIL = 56 + 20;
constexpr std::size_t END_RECORD = 22;

// Files that Deflate can't shrink go in as stored blocks; these two (uncompressed bitmaps, AVI
// that often holds raw frames) are really compressed.
constexpr std::string_view COMPRESSED_EXT[] = {".bmp", ".avi"};

// Input read at a time for the compressed entries and for CRCs made without sending.
constexpr std::size_t CHUNK = 256 * 1024;

void put16(std::string& s, std::uint64_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& s, std::uint64_t v) {
    put16(s, v & 0xFFFF);
    put16(s, (v >> 16) & 0xFFFF);
}
void put64(std::string& s, std::uint64_t v) {
    put32(s, v & MAX32);
    put32(s, v >> 32);
}

std::uint64_t stored_blocks(std::uint64_t size) { return size == 0 ? 1 : (size + BLOCK - 1) / BLOCK; }
std::uint64_t stored_size(std::uint64_t size) { return size + BLOCK_HEAD * stored_blocks(size); }
// What fast Deflate can make of `size` bytes at worst (zlib's deflateBound, with room).
std::uint64_t deflated_bound(std::uint64_t size) { return size + (size >> 12) + (size >> 14) + (size >> 25) + 64; }

bool zip64_tail(std::uint64_t count, std::uint64_t central_start, std::uint64_t central_end) {
    return count >= MAX16 || central_start >= MAX32 || central_end - central_start >= MAX32;
}

void dos_time(std::int64_t t, std::uint16_t& time, std::uint16_t& date) {
    const std::tm tm = platform::local_time(static_cast<std::time_t>(t));
    int year = tm.tm_year + 1900;
    if (year < 1980) {
        time = 0;
        date = (1 << 5) | 1;
        return;
    }
    if (year > 2107) {
        time = (23 << 11) | (59 << 5) | 29;
        date = static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31);
        return;
    }
    time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// The extended timestamp holds a signed 32-bit count of seconds.
std::uint32_t unix_time32(std::int64_t t) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(std::clamp<std::int64_t>(t, INT32_MIN, INT32_MAX)));
}

// CRCs of files already sent, whole or in part, so that a download resumed with a range (which
// must still end with every entry's CRC in the central directory) needn't read again what an
// earlier request of the same archive read. Keyed by path and by the state of the file (size,
// modification time, identity, change time), so a file rewritten with its size and time put back
// is a new file here too. Never freed: request threads may still use it while the program ends.
class CrcCache {
public:
    struct Value {
        std::uint64_t covered = 0;  // the CRC is of the file's bytes [0, covered)
        std::uint32_t crc = 0;
    };
    static CrcCache& get() {
        static CrcCache* cache = new CrcCache;
        return *cache;
    }
    std::optional<Value> find(const std::string& key) {
        std::lock_guard lock(m_);
        const auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        return it->second;
    }
    void keep(const std::string& key, Value v) {
        if (v.covered == 0) return;
        std::lock_guard lock(m_);
        if (map_.size() >= LIMIT && map_.find(key) == map_.end()) map_.clear();
        Value& slot = map_[key];
        if (v.covered > slot.covered) slot = v;
    }

private:
    static constexpr std::size_t LIMIT = 200000;
    std::mutex m_;
    std::unordered_map<std::string, Value> map_;
};

}  // namespace

struct ZipStream::Entry {
    fs::path::string_type file;  // the name in the folder, as the system gives it
    std::string name;            // the name in the archive: UTF-8, never a backslash
    std::uint64_t size = 0;
    std::int64_t mtime = 0;     // seconds since the Unix epoch
    std::int64_t mtime_ns = 0;  // the file system's own clock, for the validator
    // Which file this is and when it last changed: with the size and modification time, they
    // tell a file rewritten in place with its time put back from the one measured.
    std::uint64_t device = 0;
    std::uint64_t file_id = 0;
    std::int64_t change_ns = 0;
    bool stored = true;
    bool zip64 = false;        // sizes in ZIP64 form
    std::uint64_t offset = 0;  // of the local header
    std::uint64_t csize = 0;
    std::uint32_t crc = 0;
    bool crc_known = false;

    std::uint16_t flags() const {
        const bool ascii =
            std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        return static_cast<std::uint16_t>(FLAG_DESCRIPTOR | (ascii ? 0 : FLAG_UTF8));
    }
    std::size_t local_size() const { return 30 + name.size() + TIMESTAMP_EXTRA + (zip64 ? 20 : 0); }
    std::size_t descriptor_size() const { return zip64 ? 24 : 16; }
    std::size_t zip64_fields() const { return (zip64 ? 2 : 0) + (offset >= MAX32 ? 1 : 0); }
    std::size_t central_size() const {
        const std::size_t k = zip64_fields();
        return 46 + name.size() + TIMESTAMP_EXTRA + (k ? 4 + 8 * k : 0);
    }
};

namespace {

std::string cache_key(const fs::path& path, const ZipStream::Entry& e) {
    const auto& native = path.native();
    std::string key(reinterpret_cast<const char*>(native.data()), native.size() * sizeof(native[0]));
    for (const std::string& part : {std::to_string(e.size), std::to_string(e.mtime_ns), std::to_string(e.device),
                                    std::to_string(e.file_id), std::to_string(e.change_ns)}) {
        key += '\0';
        key += part;
    }
    return key;
}

// Whether the file opened is the one an entry was made from, unchanged: the same file (a
// replacement has another identity) with the same size and times (a rewrite in place moves the
// change time, whatever was done to the modification time).
bool still_as_measured(const platform::FileInfo& info, const ZipStream::Entry& e) {
    return info.regular && info.size == e.size && info.mtime_ns == e.mtime_ns && info.device == e.device &&
           info.file_id == e.file_id && info.change_ns == e.change_ns;
}

}  // namespace

ZipStream::ZipStream() = default;

ZipStream::~ZipStream() {
    remember_partial_crc();
    if (z_) deflateEnd(z_.get());
}

ZipStream::Start ZipStream::open(const fs::path& folder, std::shared_ptr<ZipStream>& out) {
    std::shared_ptr<ZipStream> z(new ZipStream);
    z->folder_ = folder;
    fs::directory_iterator it;
    switch (open_folder(folder, it)) {
        case FolderWalk::MISSING:
            return Start::NO_FOLDER;
        case FolderWalk::FAILED:
            return Start::FAILED;
        case FolderWalk::OPEN:
            break;
    }
    std::error_code ec;
    bool any_compressed = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return Start::FAILED;
        const fs::directory_entry& entry = *it;
        std::string name = entry_name(entry);
        if (name.empty() || media_kind(name).empty()) continue;
        std::error_code fec;
        // Links are followed; a FIFO or device must never be opened (it would block or worse).
        if (!entry.is_regular_file(fec)) continue;
        // Opened once here so that a file that can't be read is left out before anything is sent.
        const FileDescriptor fd(platform::open_for_reading(entry.path(), fec));
        if (!fd) continue;
        const auto info = platform::file_info(fd.get(), fec);
        if (!info || !info->regular) continue;

        Entry e;
        e.file = entry.path().filename().native();
        e.name = saved_name(std::move(name));
        e.size = info->size;
        e.mtime = info->mtime;
        e.mtime_ns = info->mtime_ns;
        e.device = info->device;
        e.file_id = info->file_id;
        e.change_ns = info->change_ns;
        const std::string ext = ascii_lower(split_extension(e.name).second);
        e.stored = std::find(std::begin(COMPRESSED_EXT), std::end(COMPRESSED_EXT), ext) == std::end(COMPRESSED_EXT);
        any_compressed = any_compressed || !e.stored;
        e.zip64 = (e.stored ? stored_size(e.size) : deflated_bound(e.size)) >= MAX32;
        if (e.stored) e.csize = stored_size(e.size);
        z->entries_.push_back(std::move(e));
    }
    if (z->entries_.empty()) return Start::EMPTY;

    if (any_compressed) {
        z->z_ = std::make_unique<z_stream>();
        // Raw Deflate (no zlib wrapper), the fastest level: these entries are a small share.
        if (deflateInit2(z->z_.get(), 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            z->z_.reset();
            return Start::FAILED;
        }
    } else {
        // The whole layout, from the sizes alone.
        z->known_length_ = true;
        std::uint64_t off = 0;
        for (Entry& e : z->entries_) {
            e.offset = off;
            off += e.local_size() + e.csize + e.descriptor_size();
        }
        z->central_start_ = off;
        for (const Entry& e : z->entries_) off += e.central_size();
        z->central_end_ = off;
        if (zip64_tail(z->entries_.size(), z->central_start_, off)) off += ZIP64_TAIL;
        z->total_ = off + END_RECORD;
        z->end_ = z->total_;

        // FNV-1a over what the bytes follow from, in order.
        std::uint64_t h = 0xcbf29ce484222325ull;
        const auto mix = [&h](const void* p, std::size_t n) {
            for (std::size_t i = 0; i < n; ++i) {
                h ^= static_cast<const unsigned char*>(p)[i];
                h *= 0x100000001b3ull;
            }
        };
        mix("zip1", 4);
        for (const Entry& e : z->entries_) {
            mix(e.name.data(), e.name.size() + 1);
            mix(&e.size, sizeof e.size);
            mix(&e.mtime, sizeof e.mtime);
            mix(&e.mtime_ns, sizeof e.mtime_ns);
            mix(&e.device, sizeof e.device);
            mix(&e.file_id, sizeof e.file_id);
            mix(&e.change_ns, sizeof e.change_ns);
        }
        char tag[64];
        std::snprintf(tag, sizeof tag, "\"%016llx-%llx\"", static_cast<unsigned long long>(h),
                      static_cast<unsigned long long>(z->total_));
        z->etag_ = tag;
    }
    z->input_.resize(CHUNK);
    out = std::move(z);
    return Start::READY;
}

std::optional<std::uint64_t> ZipStream::length() const {
    if (!known_length_) return std::nullopt;
    return total_;
}

void ZipStream::restrict_to(std::uint64_t first, std::uint64_t last) {
    if (!known_length_ || first > last || last >= total_) return;
    end_ = last + 1;
    pos_ = first;
    if (first >= central_start_) {
        std::uint64_t off = central_start_;
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const std::uint64_t size = entries_[i].central_size();
            if (first < off + size) {
                phase_ = Phase::CENTRAL;
                index_ = i;
                skip_ = first - off;
                return;
            }
            off += size;
        }
        phase_ = Phase::TAIL;
        skip_ = first - off;
        return;
    }
    // The last entry whose local header starts at or before `first`.
    const auto it = std::upper_bound(entries_.begin(), entries_.end(), first,
                                     [](std::uint64_t v, const Entry& e) { return v < e.offset; });
    index_ = static_cast<std::size_t>(it - entries_.begin()) - 1;
    const Entry& e = entries_[index_];
    const std::uint64_t rel = first - e.offset;
    if (rel < e.local_size()) {
        phase_ = Phase::HEADER;
        skip_ = rel;
    } else if (rel < e.local_size() + e.csize) {
        phase_ = Phase::DATA;
        skip_ = rel - e.local_size();
    } else {
        phase_ = Phase::DESCRIPTOR;
        skip_ = rel - e.local_size() - e.csize;
    }
}

bool ZipStream::open_entry_file(const Entry& e) {
    std::error_code ec;
    fd_ = FileDescriptor(platform::open_for_reading(folder_ / e.file, ec));
    if (!fd_) return false;
    const auto info = platform::file_info(fd_.get(), ec);
    // Its size is in the layout already and its state in the tag: a file that changed since can
    // only cut the stream.
    return info && still_as_measured(*info, e);
}

// The CRC of a whole made of a part with CRC `a` followed by `len_b` bytes with CRC `b`. zlib
// takes the length as a long, 32 bits on Windows, so longer parts are shifted in steps: the
// combination is `a` moved past len_b zero bytes, then XOR `b`.
static std::uint32_t crc_combine(std::uint32_t a, std::uint32_t b, std::uint64_t len_b) {
    constexpr std::uint64_t STEP = std::uint64_t(1) << 30;
    for (; len_b > STEP; len_b -= STEP) a = static_cast<std::uint32_t>(crc32_combine(a, 0, static_cast<z_off_t>(STEP)));
    return static_cast<std::uint32_t>(crc32_combine(a, b, static_cast<z_off_t>(len_b)));
}

// Reads the file's bytes [from, to) only for their CRC.
static bool crc_range(int fd, std::uint64_t from, std::uint64_t to, std::uint32_t& crc, std::vector<char>& buf) {
    std::error_code ec;
    if (!platform::seek_to(fd, from, ec)) return false;
    while (from < to) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), to - from));
        const std::ptrdiff_t n = platform::read_some(fd, buf.data(), want, ec);
        if (n <= 0) return false;
        crc = static_cast<std::uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n)));
        from += static_cast<std::uint64_t>(n);
    }
    return true;
}

bool ZipStream::start_data(std::uint64_t data_pos) {
    Entry& e = entries_[index_];
    if (!open_entry_file(e)) return false;
    data_pos_ = data_pos;
    crc_ = 0;
    crc_pos_ = 0;
    crc_gap_ = 0;
    file_pos_ = 0;
    if (!e.stored) {
        input_eof_ = false;
        z_->avail_in = 0;
        data_started_ = deflateReset(z_.get()) == Z_OK;
        return data_started_;
    }
    const std::uint64_t k = data_pos / (BLOCK + BLOCK_HEAD);
    const std::uint64_t r = data_pos % (BLOCK + BLOCK_HEAD);
    const std::uint64_t raw = k * BLOCK + (r < BLOCK_HEAD ? 0 : r - BLOCK_HEAD);
    if (raw > 0) {
        // A range that begins inside the file reads it only from there. Its descriptor, if the
        // range reaches it, still needs the CRC of the bytes before: an earlier request may have
        // made it; otherwise it is made from those bytes once the rest has gone out.
        const auto known = CrcCache::get().find(cache_key(folder_ / e.file, e));
        if (known && known->covered >= raw && known->covered <= e.size) {
            crc_ = known->crc;
            crc_pos_ = known->covered;
        } else {
            crc_gap_ = raw;
            crc_pos_ = raw;
        }
        std::error_code ec;
        if (!platform::seek_to(fd_.get(), raw, ec)) return false;
        file_pos_ = raw;
    }
    data_started_ = true;
    return true;
}

bool ZipStream::finish_entry_crc() {
    Entry& e = entries_[index_];
    if (crc_pos_ != e.size) return false;
    if (crc_gap_ > 0) {
        // crc_ is of [crc_gap_, size): the bytes before are read now, only for their CRC.
        std::uint32_t head = 0;
        std::uint64_t from = 0;
        if (const auto known = CrcCache::get().find(cache_key(folder_ / e.file, e));
            known && known->covered <= crc_gap_) {
            head = known->crc;
            from = known->covered;
        }
        if (!crc_range(fd_.get(), from, crc_gap_, head, input_)) return false;
        crc_ = crc_combine(head, crc_, e.size - crc_gap_);
        crc_gap_ = 0;
    }
    e.crc = crc_;
    e.crc_known = true;
    CrcCache::get().keep(cache_key(folder_ / e.file, e), {e.size, e.crc});
    fd_ = FileDescriptor();
    data_started_ = false;
    return true;
}

void ZipStream::remember_partial_crc() {
    if (!data_started_ || crc_gap_ > 0 || index_ >= entries_.size()) return;
    const Entry& e = entries_[index_];
    if (e.stored) CrcCache::get().keep(cache_key(folder_ / e.file, e), {crc_pos_, crc_});
}

// The CRC of an entry whose bytes this stream didn't read (a range that starts after them).
bool ZipStream::crc_of(Entry& e) {
    const std::string key = cache_key(folder_ / e.file, e);
    std::uint32_t crc = 0;
    std::uint64_t from = 0;
    if (const auto known = CrcCache::get().find(key); known && known->covered <= e.size) {
        crc = known->crc;
        from = known->covered;
    }
    if (from < e.size) {
        std::error_code ec;
        const FileDescriptor fd(platform::open_for_reading(folder_ / e.file, ec));
        if (!fd) return false;
        const auto info = platform::file_info(fd.get(), ec);
        if (!info || !still_as_measured(*info, e)) return false;
        if (!crc_range(fd.get(), from, e.size, crc, input_)) return false;
        CrcCache::get().keep(key, {e.size, crc});
    }
    e.crc = crc;
    e.crc_known = true;
    return true;
}

std::ptrdiff_t ZipStream::stored_data(char* buf, std::size_t max) {
    Entry& e = entries_[index_];
    const std::uint64_t blocks = stored_blocks(e.size);
    std::size_t out = 0;
    while (out < max && data_pos_ < e.csize) {
        const std::uint64_t k = data_pos_ / (BLOCK + BLOCK_HEAD);
        const std::uint64_t r = data_pos_ % (BLOCK + BLOCK_HEAD);
        const std::uint64_t len = std::min(BLOCK, e.size - k * BLOCK);
        if (r < BLOCK_HEAD) {
            const unsigned char head[BLOCK_HEAD] = {
                static_cast<unsigned char>(k + 1 == blocks ? 1 : 0), static_cast<unsigned char>(len & 0xFF),
                static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(~len & 0xFF),
                static_cast<unsigned char>((~len >> 8) & 0xFF)};
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK_HEAD - r, max - out));
            std::memcpy(buf + out, head + r, n);
            out += n;
            data_pos_ += n;
            continue;
        }
        const std::uint64_t in_block = r - BLOCK_HEAD;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len - in_block, max - out));
        std::error_code ec;
        const std::ptrdiff_t n = platform::read_some(fd_.get(), buf + out, want, ec);
        // A file cut short since it was measured fails the stream: the layout promised its size.
        if (n <= 0) return -1;
        const auto got = static_cast<std::uint64_t>(n);
        if (file_pos_ + got > crc_pos_) {
            const std::uint64_t skip = crc_pos_ - file_pos_;
            crc_ = static_cast<std::uint32_t>(
                crc32(crc_, reinterpret_cast<const Bytef*>(buf + out + skip), static_cast<uInt>(got - skip)));
            crc_pos_ = file_pos_ + got;
        }
        file_pos_ += got;
        out += static_cast<std::size_t>(n);
        data_pos_ += got;
    }
    if (data_pos_ == e.csize) {
        if (!finish_entry_crc()) return -1;
        phase_ = Phase::DESCRIPTOR;
    }
    return static_cast<std::ptrdiff_t>(out);
}

std::ptrdiff_t ZipStream::deflated_data(char* buf, std::size_t max) {
    Entry& e = entries_[index_];
    z_->next_out = reinterpret_cast<Bytef*>(buf);
    z_->avail_out = static_cast<uInt>(max);
    while (z_->avail_out > 0) {
        if (z_->avail_in == 0 && !input_eof_) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), e.size - file_pos_));
            if (want == 0) {
                input_eof_ = true;
            } else {
                std::error_code ec;
                const std::ptrdiff_t n = platform::read_some(fd_.get(), input_.data(), want, ec);
                if (n <= 0) return -1;
                crc_ = static_cast<std::uint32_t>(
                    crc32(crc_, reinterpret_cast<const Bytef*>(input_.data()), static_cast<uInt>(n)));
                crc_pos_ += static_cast<std::uint64_t>(n);
                file_pos_ += static_cast<std::uint64_t>(n);
                z_->next_in = reinterpret_cast<Bytef*>(input_.data());
                z_->avail_in = static_cast<uInt>(n);
            }
        }
        const int rc = deflate(z_.get(), input_eof_ ? Z_FINISH : Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            const std::size_t out = max - z_->avail_out;
            e.csize += out;
            if (!finish_entry_crc()) return -1;
            phase_ = Phase::DESCRIPTOR;
            return static_cast<std::ptrdiff_t>(out);
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) return -1;
    }
    e.csize += max;
    return static_cast<std::ptrdiff_t>(max);
}

void ZipStream::build_small() {
    small_.clear();
    small_pos_ = 0;
    switch (phase_) {
        case Phase::HEADER: {
            Entry& e = entries_[index_];
            if (!known_length_) e.offset = pos_;
            std::uint16_t time = 0, date = 0;
            dos_time(e.mtime, time, date);
            put32(small_, LOCAL_SIG);
            put16(small_, e.zip64 ? 45 : 20);
            put16(small_, e.flags());
            put16(small_, METHOD_DEFLATE);
            put16(small_, time);
            put16(small_, date);
            put32(small_, 0);  // CRC: in the descriptor
            put32(small_, e.zip64 ? MAX32 : 0);
            put32(small_, e.zip64 ? MAX32 : 0);
            put16(small_, e.name.size());
            put16(small_, TIMESTAMP_EXTRA + (e.zip64 ? 20 : 0));
            small_ += e.name;
            put16(small_, 0x5455);
            put16(small_, 5);
            small_ += '\x01';  // modification time only
            put32(small_, unix_time32(e.mtime));
            if (e.zip64) {
                put16(small_, 0x0001);
                put16(small_, 16);
                put64(small_, 0);
                put64(small_, 0);
            }
            phase_ = Phase::DATA;
            data_started_ = false;
            break;
        }
        case Phase::DESCRIPTOR: {
            Entry& e = entries_[index_];
            if (!e.crc_known && !crc_of(e)) {
                failed_ = true;
                return;
            }
            put32(small_, DESCRIPTOR_SIG);
            put32(small_, e.crc);
            if (e.zip64) {
                put64(small_, e.csize);
                put64(small_, e.size);
            } else {
                put32(small_, e.csize);
                put32(small_, e.size);
            }
            if (++index_ == entries_.size()) {
                index_ = 0;
                phase_ = Phase::CENTRAL;
                if (!known_length_) central_start_ = pos_ + small_.size();
            } else {
                phase_ = Phase::HEADER;
            }
            break;
        }
        case Phase::CENTRAL: {
            Entry& e = entries_[index_];
            if (!e.crc_known && !crc_of(e)) {
                failed_ = true;
                return;
            }
            std::uint16_t time = 0, date = 0;
            dos_time(e.mtime, time, date);
            const std::size_t k = e.zip64_fields();
            put32(small_, CENTRAL_SIG);
            put16(small_, MADE_BY_UNIX | 45);
            put16(small_, k ? 45 : 20);
            put16(small_, e.flags());
            put16(small_, METHOD_DEFLATE);
            put16(small_, time);
            put16(small_, date);
            put32(small_, e.crc);
            put32(small_, e.zip64 ? MAX32 : e.csize);
            put32(small_, e.zip64 ? MAX32 : e.size);
            put16(small_, e.name.size());
            put16(small_, TIMESTAMP_EXTRA + (k ? 4 + 8 * k : 0));
            put16(small_, 0);  // comment
            put16(small_, 0);  // disk
            put16(small_, 0);  // internal attributes
            put32(small_, 0100644u << 16);
            put32(small_, e.offset >= MAX32 ? MAX32 : e.offset);
            small_ += e.name;
            put16(small_, 0x5455);
            put16(small_, 5);
            small_ += '\x01';
            put32(small_, unix_time32(e.mtime));
            if (k) {
                put16(small_, 0x0001);
                put16(small_, 8 * k);
                if (e.zip64) {
                    put64(small_, e.size);
                    put64(small_, e.csize);
                }
                if (e.offset >= MAX32) put64(small_, e.offset);
            }
            if (++index_ == entries_.size()) phase_ = Phase::TAIL;
            break;
        }
        case Phase::TAIL: {
            if (!known_length_) central_end_ = pos_;
            const std::uint64_t count = entries_.size();
            const std::uint64_t cd_size = central_end_ - central_start_;
            if (zip64_tail(count, central_start_, central_end_)) {
                put32(small_, ZIP64_END_SIG);
                put64(small_, 44);  // the record's size after this field
                put16(small_, MADE_BY_UNIX | 45);
                put16(small_, 45);
                put32(small_, 0);
                put32(small_, 0);
                put64(small_, count);
                put64(small_, count);
                put64(small_, cd_size);
                put64(small_, central_start_);
                put32(small_, ZIP64_LOCATOR_SIG);
                put32(small_, 0);
                put64(small_, central_end_);
                put32(small_, 1);
            }
            put32(small_, END_SIG);
            put16(small_, 0);
            put16(small_, 0);
            put16(small_, std::min(count, MAX16));
            put16(small_, std::min(count, MAX16));
            put32(small_, std::min(cd_size, MAX32));
            put32(small_, std::min(central_start_, MAX32));
            put16(small_, 0);
            phase_ = Phase::DONE;
            break;
        }
        case Phase::DATA:
        case Phase::DONE:
            break;
    }
}

std::ptrdiff_t ZipStream::read(char* buf, std::size_t max) {
    if (failed_) return -1;
    max = static_cast<std::size_t>(std::min<std::uint64_t>(max, end_ - pos_));
    std::size_t out = 0;
    while (out < max) {
        if (small_pos_ < small_.size()) {
            const std::size_t n = std::min(max - out, small_.size() - small_pos_);
            std::memcpy(buf + out, small_.data() + small_pos_, n);
            small_pos_ += n;
            out += n;
            pos_ += n;
            continue;
        }
        if (phase_ == Phase::DONE) break;
        if (phase_ == Phase::DATA) {
            if (!data_started_) {
                const std::uint64_t from = skip_;
                skip_ = 0;
                if (!start_data(from)) {
                    failed_ = true;
                    return -1;
                }
            }
            const std::ptrdiff_t n =
                entries_[index_].stored ? stored_data(buf + out, max - out) : deflated_data(buf + out, max - out);
            if (n < 0) {
                failed_ = true;
                return -1;
            }
            out += static_cast<std::size_t>(n);
            pos_ += static_cast<std::uint64_t>(n);
            continue;
        }
        build_small();
        if (failed_) return -1;
        // A range that begins inside this piece.
        small_pos_ = static_cast<std::size_t>(skip_);
        skip_ = 0;
    }
    return static_cast<std::ptrdiff_t>(out);
}

}  // namespace plovarin
