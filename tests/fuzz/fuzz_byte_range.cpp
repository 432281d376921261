// The Range header parser on any header value, against file sizes at the edges and inside.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "fuzz_check.h"
#include "server/http/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first 8 bytes pick a file size; the rest is the header value.
    std::uint64_t chosen = 0;
    if (size >= sizeof chosen) {
        std::memcpy(&chosen, data, sizeof chosen);
        data += sizeof chosen;
        size -= sizeof chosen;
    }
    const std::string_view header = plovarin::fuzz::as_text(data, size);
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    for (const std::uint64_t file_size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, chosen, MAX}) {
        const plovarin::ByteRange r = plovarin::parse_byte_range(header, file_size);
        switch (r.kind) {
            case plovarin::ByteRange::PART:
                // Inside the file, and a length that fits the answer's Content-Length.
                FUZZ_CHECK(file_size > 0);
                FUZZ_CHECK(r.first <= r.last);
                FUZZ_CHECK(r.last < file_size);
                FUZZ_CHECK(r.length() >= 1 && r.length() <= file_size);
                break;
            case plovarin::ByteRange::UNSATISFIABLE:
            case plovarin::ByteRange::WHOLE:
                break;
            default:
                FUZZ_CHECK(false);
        }
        // A Range header that is not about bytes is never honoured.
        if (header.find('=') == std::string_view::npos) FUZZ_CHECK(r.kind == plovarin::ByteRange::WHOLE);
    }
    return 0;
}
