#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plovarin {

// A multipart/form-data body read as it arrives, turned into one event per part's head, its
// bytes, and its end. Nothing is kept of a part's bytes: they go to the handler straight from
// the data fed, in pieces of any size.
class MultipartReader {
public:
    // What a part's head says about it. `filename` is set (maybe empty) for a file part.
    struct PartHead {
        std::string name;
        std::optional<std::string> filename;
    };

    // Told each part in order. Any call returning false stops the reading: feed() then
    // returns false and nothing more is told. part_end() comes once the delimiter after the
    // part's bytes is known to be a whole one (CRLF, padding and CRLF, or the closing "--"): a
    // part whose bytes run into the delimiter followed by anything else is left without it, and
    // the body is malformed.
    class Handler {
    public:
        virtual ~Handler() = default;
        virtual bool part_begin(const PartHead& head) = 0;
        virtual bool part_data(const char* data, std::size_t size) = 0;
        virtual bool part_end() = 0;
    };

    // Reads a body of type `content_type`; nothing when that isn't a form with a usable
    // boundary.
    static std::optional<MultipartReader> for_type(std::string_view content_type, Handler& handler);

    // The next bytes of the body. False when reading stops: the handler asked, or the body is
    // not a form (see malformed()).
    bool feed(const char* data, std::size_t size);
    // The body has ended. True when it ended where a form ends, after the closing boundary;
    // a part still open then is left without part_end().
    bool finish() const { return state_ == State::EPILOGUE; }
    bool malformed() const { return malformed_; }

    // A part's head longer than this is not a form's.
    static constexpr std::size_t MAX_HEAD_SIZE = 16 * 1024;

private:
    enum class State { PREAMBLE, AFTER_DELIMITER, HEAD, BODY, EPILOGUE, STOPPED };

    MultipartReader(std::string boundary, Handler& handler);
    // Each returns how many bytes of `buf_` it used, and may change state.
    std::size_t preamble(std::string_view in);
    std::size_t after_delimiter(std::string_view in);
    std::size_t head(std::string_view in);
    std::size_t body(std::string_view in);
    void stop(bool malformed);

    Handler* handler_;
    std::string delimiter_;  // "\r\n--" + boundary
    State state_ = State::PREAMBLE;
    bool malformed_ = false;
    bool at_start_ = true;    // nothing of the body read yet: the first delimiter may lack its CRLF
    bool part_open_ = false;  // a delimiter was met in a part's bytes: that part ends when it is a whole one
    // Bytes kept from one feed to the next: the start of a delimiter, a head not complete yet.
    std::string buf_;
};

}  // namespace plovarin
