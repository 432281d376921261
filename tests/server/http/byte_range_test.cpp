/*
 * Turns a Range header and a file size into one span of bytes, first by calling the parser
 * directly and then over HTTP against a stored file. Both bounds are inclusive and are clipped to
 * the file. The parser has three outcomes, which a client sees as 206 for a part, 416 for a range
 * with no byte in the file, and 200 with the whole body when the header is malformed or lists
 * several ranges.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/http/byte_range.h"
#include "server/send_server.h"

namespace plovarin {
namespace {

using test::http_get;

TEST(ByteRangeParse, Table) {
    struct Case {
        std::string header;
        std::uint64_t size;
        ByteRange::Kind kind;
        // Rows that expect no part leave both bounds at 0.
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };
    const auto W = ByteRange::WHOLE, P = ByteRange::PART, U = ByteRange::UNSATISFIABLE;
    // A suffix counts back from the end: -100 of 1000 bytes starts at 1000 - 100 = 900 and ends at
    // 999. A size of 0 has no byte to give, so even 0- is unsatisfiable, whereas 5-2 is a
    // malformed header and falls back to the whole file.
    const Case cases[] = {
        {"bytes=0-99", 1000, P, 0, 99},
        {"bytes=0-0", 1000, P, 0, 0},
        {"bytes=100-", 1000, P, 100, 999},
        {"bytes=-100", 1000, P, 900, 999},
        {"bytes=-5000", 1000, P, 0, 999},  // more than the file: all of it
        {"bytes=990-5000", 1000, P, 990, 999},
        {"bytes=999-", 1000, P, 999, 999},
        {"Bytes = 5 - 9 ", 1000, P, 5, 9},
        {"bytes=, 5-9 ,", 1000, P, 5, 9},
        {"bytes=0-18446744073709551616", 1000, P, 0, 999},  // past 2^64: saturates
        {"bytes=1000-", 1000, U},
        {"bytes=1000-2000", 1000, U},
        {"bytes=99999999999999999999999-", 1000, U},
        {"bytes=-0", 1000, U},
        {"bytes=0-", 0, U},
        {"bytes=-10", 0, U},
        {"bytes=0-1,5-6", 1000, W},
        {"bytes=0-1, 2000-3000", 1000, W},
        {"bytes=5-2", 1000, W},
        {"bytes=", 1000, W},
        {"bytes=-", 1000, W},
        {"bytes=a-b", 1000, W},
        {"bytes=1-2-3", 1000, W},
        {"bytes=+1-2", 1000, W},
        {"items=0-9", 1000, W},
        {"0-9", 1000, W},
        {"", 1000, W},
    };
    for (const Case& c : cases) {
        const ByteRange r = parse_byte_range(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind) << '"' << c.header << '"';
        // Bounds are compared only when both kinds are PART; a wrong kind has already failed just
        // above.
        if (c.kind == P && r.kind == P) {
            EXPECT_EQ(r.first, c.first) << c.header;
            EXPECT_EQ(r.last, c.last) << c.header;
        }
    }
}

class RangeDownload : public test::SendServer {};

TEST_F(RangeDownload, SingleSuffixUnsatisfiableAndSeveral) {
    const std::string video = test::random_bytes(1000, 11);
    put("film.mp4", video);
    struct Case {
        std::string range;
        long status;
        std::string body;
        std::string content_range;
    };
    // Bodies are cut from the same 1000 bytes that were stored. As both ends count, 0-99 is 100
    // bytes long, hence substr(0, 100).
    const Case cases[] = {
        {"bytes=0-99", 206, video.substr(0, 100), "bytes 0-99/1000"},
        {"bytes=-100", 206, video.substr(900), "bytes 900-999/1000"},
        {"bytes=100-", 206, video.substr(100), "bytes 100-999/1000"},
        {"bytes=500-100000", 206, video.substr(500), "bytes 500-999/1000"},
        {"bytes=1000-", 416, "", "bytes */1000"},
        {"bytes=0-99,200-299", 200, video, ""},
        {"bytes=zz", 200, video, ""},
    };
    for (const Case& c : cases) {
        // Both download paths must give the same answer to each range.
        for (const std::string path : {"/download/film.mp4", "/download-pc-file/film.mp4"}) {
            const auto r = http_get(url(path), {"Range: " + c.range});
            EXPECT_EQ(r.status, c.status) << c.range;
            // A 416 is held to its status and the headers below; its body, length and type are
            // left open.
            if (c.status != 416) {
                // Comparing inside EXPECT_TRUE keeps the random bytes out of a failure message,
                // which shows the size instead.
                EXPECT_TRUE(r.body == c.body) << c.range << ": " << r.body.size() << " bytes";
                EXPECT_EQ(r.header("content-length"), std::to_string(c.body.size())) << c.range;
                EXPECT_EQ(r.header("content-type"), "video/mp4") << c.range;
            }
            EXPECT_EQ(r.header("content-range"), c.content_range) << c.range;
            EXPECT_EQ(r.header("accept-ranges"), "bytes") << c.range;
            EXPECT_EQ(r.header("x-content-type-options"), "nosniff") << c.range;
        }
    }

    // A range with a validator we can't check: the whole file is the safe answer.
    const auto r = http_get(url("/download/film.mp4"), {"Range: bytes=0-9", "If-Range: \"abc\""});
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == video);
}

}  // namespace
}  // namespace plovarin
