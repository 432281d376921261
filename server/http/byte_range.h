#pragma once

#include <cstdint>
#include <string_view>

namespace plovarin {

// What a Range header asks of a file of a known size.
struct ByteRange {
    enum Kind {
        WHOLE,          // no usable header, several ranges, or a form we don't serve: send it all
        PART,           // one satisfiable range: bytes first..last, both included
        UNSATISFIABLE,  // one range that lies wholly past the end
    } kind = WHOLE;
    std::uint64_t first = 0;
    std::uint64_t last = 0;

    std::uint64_t length() const { return last - first + 1; }
};

// Reads a "bytes=" Range header value against a file of `size` bytes. Single ranges ("a-b",
// "a-") and suffix ranges ("-n") are served; a header that doesn't parse, another unit, or more
// than one range means the whole file, as a server may always ignore Range.
ByteRange parse_byte_range(std::string_view header, std::uint64_t size);

}  // namespace plovarin
