/*
 * Feeds multipart bodies to a streaming reader and compares the events it sends to its handler
 * with a written record. The reader is made from a content type and a handler, takes the body
 * through feed in pieces of any size, and is asked at the end through finish whether the form was
 * complete. Most of the work is in one helper that replays a body under many cuttings and expects
 * the same record each time. The last tests cover which content types give a reader at all, and a
 * handler that refuses a part.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/http/multipart_reader.h"

namespace plovarin {
namespace {

// Writes down what the reader tells, one line per part: name, file name, bytes.
class Recorder final : public MultipartReader::Handler {
public:
    // A part with a file name is recorded as a file even when that name is empty: "files[]|file:|"
    // against "token|field|".
    bool part_begin(const MultipartReader::PartHead& head) override {
        parts.push_back(head.name + "|" + (head.filename ? "file:" + *head.filename : "field") + "|");
        open = true;
        return true;
    }
    bool part_data(const char* data, std::size_t size) override {
        EXPECT_TRUE(open);
        // Bytes are joined to the current part's line, so the record doesn't show how many calls
        // brought them. That is what lets runs with different cuttings be compared.
        parts.back().append(data, size);
        return true;
    }
    bool part_end() override {
        EXPECT_TRUE(open);
        open = false;
        // The "$" marks a part that was ended. A line without it, such as "f|file:a|12", is a part
        // that began and never finished.
        parts.back() += "$";
        return true;
    }
    std::vector<std::string> parts;
    bool open = false;
};

struct ReaderCase {
    const char* name;
    std::string body;
    std::vector<std::string> parts;
    bool complete;
    // Complete and malformed are separate: a body that merely stops early is neither, since more
    // bytes could still have finished it.
    bool malformed = false;
};

// With this boundary the delimiter in the bodies is --XyZ, which the helper below writes out by
// hand; the two must change together.
const std::string TYPE = "multipart/form-data; boundary=XyZ";

std::string part(const std::string& disposition, const std::string& bytes) {
    return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\nContent-Type: x/y\r\n\r\n" + bytes + "\r\n";
}

// Feeds the case whole, then cut in two at every point, then a byte at a time: the events
// never depend on where the network cut the body, even inside a delimiter, of which the reader
// keeps a tail from one feed to the next.
void expect_same_events_wherever_cut(const ReaderCase& c) {
    SCOPED_TRACE(c.name);
    // Each entry lists the offsets where the body is split. The empty one feeds it in a single
    // piece.
    std::vector<std::vector<std::size_t>> cuttings = {{}};
    // Only bodies under 200 bytes are cut, as each offset costs a full run. A longer one gets no
    // offsets here or below, so it is always fed whole.
    for (std::size_t at = 1; at < c.body.size() && c.body.size() < 200; ++at) cuttings.push_back({at});
    std::vector<std::size_t> bytewise;
    for (std::size_t at = 1; at < c.body.size() && c.body.size() < 200; ++at) bytewise.push_back(at);
    cuttings.push_back(bytewise);
    for (const auto& cuts : cuttings) {
        // Every run needs a fresh recorder and reader, because both carry state from one feed to
        // the next.
        Recorder rec;
        auto reader = MultipartReader::for_type(TYPE, rec);
        ASSERT_TRUE(reader);
        std::size_t from = 0;
        bool fed = true;
        // There is one more piece than there are cuts: a cut at 3 in 10 bytes feeds 0 to 3, then 3
        // to 10. The loop stops once feed returns false.
        for (std::size_t i = 0; i <= cuts.size() && fed; ++i) {
            const std::size_t to = i < cuts.size() ? cuts[i] : c.body.size();
            fed = reader->feed(c.body.data() + from, to - from);
            from = to;
        }
        const std::string where = cuts.empty() ? "whole" : cuts.size() == 1 ? std::to_string(cuts[0]) : "bytewise";
        EXPECT_EQ(rec.parts, c.parts) << where;
        EXPECT_EQ(reader->finish(), c.complete) << where;
        EXPECT_EQ(reader->malformed(), c.malformed) << where;
        // The recorder never refuses anything, so here feed can fail only because the form is
        // malformed.
        EXPECT_EQ(fed, !c.malformed) << where;
    }
}

TEST(MultipartReader, SameEventsWhereverTheBodyIsCut) {
    // The length of 15 is needed because the literal holds a zero byte; without it the string
    // would end there, after 13 characters. The bytes come close to the delimiter several times
    // without ever forming it.
    const std::string binary = std::string("\r\n--XyY\r\n--Xy\0\r", 15) + "\r\r\n-";
    const std::vector<ReaderCase> cases = {
        {"Simple",
         part("name=\"token\"", "abc") + part("name=\"files[]\"; filename=\"a b.jpg\"", "12345") + "--XyZ--\r\n",
         {"token|field|abc$", "files[]|file:a b.jpg|12345$"},
         true},
        {"BoundaryLookalikesInTheBytes",
         part("name=\"f\"; filename=\"x\"", binary) + "--XyZ--",
         {"f|file:x|" + binary + "$"},
         true},
        {"PreambleAndEpilogue",
         "This is a preamble.\r\n" + part("name=\"t\"", "v") + "--XyZ--\r\nAnd an epilogue --XyZ\r\n",
         {"t|field|v$"},
         true},
        {"PaddingAfterBoundary",
         "--XyZ  \t\r\nContent-Disposition: form-data; name=t\r\n\r\nv\r\n--XyZ--",
         {"t|field|v$"},
         true},
        {"BackslashAndEmptyFileName",
         part("filename=\"C:\\dir\\p.jpg\"; name=\"files[]\"", "") + part("name=\"files[]\"; filename=\"\"", "") +
             "--XyZ--",
         {"files[]|file:C:\\dir\\p.jpg|$", "files[]|file:|$"},
         true},
        {"CutInAPart",
         part("name=\"t\"", "v") + "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n12",
         {"t|field|v$", "f|file:a|12"},
         false},
        {"NoBoundaryAtAll", "just some text", {}, false},
        {"JunkAfterBoundary", "--XyZjunk\r\n", {}, false, true},
        {"HeadTooLong",
         "--XyZ\r\nX: " + std::string(MultipartReader::MAX_HEAD_SIZE, 'a') + "\r\n\r\n",
         {},
         false,
         true},
    };
    for (const ReaderCase& c : cases) expect_same_events_wherever_cut(c);
}

// What follows a delimiter met in a part's bytes decides whether that part is complete: only a
// line end (after blanks, maybe) or the closing "--" make it a delimiter. Followed by anything
// else the form is broken, and the part stays without its end, so nothing of it is kept.
TEST(MultipartReader, APartEndsOnlyAtAWholeDelimiter) {
    // The part is left open after AAAA, so that each case chooses what follows its bytes.
    const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=f; filename=a\r\n\r\nAAAA";
    const std::string next = "Content-Disposition: form-data; name=g\r\n\r\nB\r\n--XyZ--";
    // When the body stops right after --XyZ, the reader can't yet tell a delimiter from a broken
    // form. The part gets no end, the form is incomplete but not malformed, and the held-back
    // bytes are not reported as data.
    const std::vector<ReaderCase> cases = {
        {"ByAnotherCharacter", head + "\r\n--XyZX\r\n" + next, {"f|file:a|AAAA"}, false, true},
        {"ByALongerBoundary", head + "\r\n--XyZXyZ\r\n" + next, {"f|file:a|AAAA"}, false, true},
        {"ByOneDash", head + "\r\n--XyZ-\r\n" + next, {"f|file:a|AAAA"}, false, true},
        {"ByPaddingThenAnotherCharacter", head + "\r\n--XyZ \tX\r\n" + next, {"f|file:a|AAAA"}, false, true},
        {"ByACarriageReturnAlone", head + "\r\n--XyZ\rX" + next, {"f|file:a|AAAA"}, false, true},
        {"AfterACompletePart",
         part("name=\"t\"", "v") + head + "\r\n--XyZX\r\n" + next,
         {"t|field|v$", "f|file:a|AAAA"},
         false,
         true},
        {"ByTheCloseDelimiter", head + "\r\n--XyZ--\r\n", {"f|file:a|AAAA$"}, true},
        {"ByTheCloseDelimiterAtTheEnd", head + "\r\n--XyZ--", {"f|file:a|AAAA$"}, true},
        {"ByPaddingThenALineEnd", head + "\r\n--XyZ \t \r\n" + next, {"f|file:a|AAAA$", "g|field|B$"}, true},
        {"ByALineEnd", head + "\r\n--XyZ\r\n" + next, {"f|file:a|AAAA$", "g|field|B$"}, true},
        {"NothingAfterIt", head + "\r\n--XyZ", {"f|file:a|AAAA"}, false},
    };
    for (const ReaderCase& c : cases) expect_same_events_wherever_cut(c);
}

TEST(MultipartReader, OnlyFormsWithAUsableBoundary) {
    Recorder rec;
    EXPECT_TRUE(MultipartReader::for_type("Multipart/Form-Data; boundary=\"a b\"", rec));
    EXPECT_FALSE(MultipartReader::for_type("multipart/form-data", rec));
    EXPECT_FALSE(MultipartReader::for_type("application/x-www-form-urlencoded", rec));
}

// A handler that says stop is told nothing more.
TEST(MultipartReader, AHandlerRefusalStopsTheReading) {
    struct Refuser final : MultipartReader::Handler {
        // Accepts the first part and refuses the second: begun goes to 1, then to 2, which is no
        // longer below 2.
        bool part_begin(const MultipartReader::PartHead&) override { return ++begun < 2; }
        bool part_data(const char*, std::size_t) override { return true; }
        bool part_end() override { return true; }
        int begun = 0;
    } refuser;
    auto reader = MultipartReader::for_type(TYPE, refuser);
    const std::string body = part("name=\"a\"", "1") + part("name=\"b\"", "2") + part("name=\"c\"", "3") + "--XyZ--";
    EXPECT_FALSE(reader->feed(body.data(), body.size()));
    EXPECT_EQ(refuser.begun, 2);
    // A refusal makes feed return false just as a broken form does; malformed is what tells them
    // apart.
    EXPECT_FALSE(reader->malformed());
    // The stop is final: later bytes are refused too.
    EXPECT_FALSE(reader->feed("more", 4));
}

}  // namespace
}  // namespace plovarin
