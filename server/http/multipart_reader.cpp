#include "server/http/multipart_reader.h"

#include <algorithm>
#include <utility>

#include "core/ascii_text.h"
#include "server/http/form_type.h"

namespace plovarin {

namespace {

// Blanks allowed between a boundary and the end of its line; more is not a form.
constexpr std::size_t MAX_PADDING = 256;

// A file name as the browser meant it: a form's encoding writes `"` as %22, CR as %0D and LF as
// %0A in it, and nothing else (a `%` of the name itself stays as it is).
std::string form_file_name(std::string_view text) {
    std::string name;
    name.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::string_view escape = text.substr(i, 3);
        const char meant = escape == "%22"                        ? '"'
                           : (escape == "%0D" || escape == "%0d") ? '\r'
                           : (escape == "%0A" || escape == "%0a") ? '\n'
                                                                  : '\0';
        if (meant != '\0') {
            name += meant;
            i += 2;
        } else {
            name += text[i];
        }
    }
    return name;
}

// The name and file name of a Content-Disposition value: `form-data; name="x"; filename="y"`.
// A quoted value runs to the next quote: browsers write a quote inside a name as %22, and
// a backslash is part of the name (a Windows path), never an escape.
void read_disposition(std::string_view value, MultipartReader::PartHead& head) {
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        const std::size_t eq = value.find_first_of("=;", i);
        if (eq == std::string_view::npos) break;
        if (value[eq] == ';') {
            i = eq;
            continue;
        }
        const std::string key = ascii_lower(trimmed(value.substr(i, eq - i)));
        std::size_t j = eq + 1;
        while (j < value.size() && is_blank(value[j])) ++j;
        std::string text;
        if (j < value.size() && value[j] == '"') {
            const std::size_t close = value.find('"', j + 1);
            if (close == std::string_view::npos) {
                text = std::string(value.substr(j + 1));
                i = std::string_view::npos;
            } else {
                text = std::string(value.substr(j + 1, close - j - 1));
                i = value.find(';', close);
            }
        } else {
            i = value.find(';', j);
            text = std::string(trimmed(value.substr(j, i == std::string_view::npos ? i : i - j)));
        }
        // The first of a parameter given twice counts.
        if (key == "name" && head.name.empty())
            head.name = std::move(text);
        else if (key == "filename" && !head.filename)
            head.filename = form_file_name(text);
    }
}

MultipartReader::PartHead read_head(std::string_view lines) {
    MultipartReader::PartHead head;
    while (!lines.empty()) {
        const std::size_t end = lines.find("\r\n");
        const std::string_view line = lines.substr(0, end);
        lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 2);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (ascii_lower(trimmed(line.substr(0, colon))) == "content-disposition")
            read_disposition(line.substr(colon + 1), head);
    }
    return head;
}

}  // namespace

std::optional<MultipartReader> MultipartReader::for_type(std::string_view content_type, Handler& handler) {
    auto boundary = form_boundary(content_type);
    if (!boundary) return std::nullopt;
    return MultipartReader(std::move(*boundary), handler);
}

MultipartReader::MultipartReader(std::string boundary, Handler& handler)
    : handler_(&handler), delimiter_("\r\n--" + boundary) {}

void MultipartReader::stop(bool malformed) {
    state_ = State::STOPPED;
    malformed_ = malformed;
    buf_.clear();
}

bool MultipartReader::feed(const char* data, std::size_t size) {
    if (state_ == State::STOPPED) return false;
    if (state_ == State::EPILOGUE || size == 0) return true;  // what follows the form is not read
    // Bytes are read in place unless some were kept from the last feed.
    const bool kept = !buf_.empty();
    if (kept) buf_.append(data, size);
    const std::string_view in = kept ? std::string_view(buf_) : std::string_view(data, size);
    std::size_t used = 0;
    for (;;) {
        const State before = state_;
        const std::string_view rest = in.substr(used);
        std::size_t n = 0;
        switch (state_) {
            case State::PREAMBLE:
                n = preamble(rest);
                break;
            case State::AFTER_DELIMITER:
                n = after_delimiter(rest);
                break;
            case State::HEAD:
                n = head(rest);
                break;
            case State::BODY:
                n = body(rest);
                break;
            case State::EPILOGUE:
            case State::STOPPED:
                break;
        }
        used += n;
        if (state_ == State::STOPPED) return false;
        if (state_ == State::EPILOGUE) {
            buf_.clear();
            return true;
        }
        if (n == 0 && state_ == before) break;  // more bytes needed
    }
    if (used > 0) at_start_ = false;
    if (kept)
        buf_.erase(0, used);
    else
        buf_.assign(in.substr(used));
    return true;
}

std::size_t MultipartReader::preamble(std::string_view in) {
    // The body may open with the boundary itself; after that, only a boundary at a line's start
    // counts. Anything before it is a preamble and is dropped.
    const std::string_view first = std::string_view(delimiter_).substr(2);
    if (at_start_) {
        const std::size_t n = std::min(in.size(), first.size());
        if (in.substr(0, n) == first.substr(0, n)) {
            if (n < first.size()) return 0;
            state_ = State::AFTER_DELIMITER;
            return first.size();
        }
    }
    const std::size_t at = in.find(delimiter_);
    if (at != std::string_view::npos) {
        state_ = State::AFTER_DELIMITER;
        return at + delimiter_.size();
    }
    // Keep what may be the start of a boundary cut by the end of these bytes.
    const std::size_t keep = std::min(in.size(), delimiter_.size() - 1);
    const std::size_t drop = in.size() - keep;
    if (drop > 0) at_start_ = false;
    return drop;
}

std::size_t MultipartReader::after_delimiter(std::string_view in) {
    // The part before the delimiter ends only once the delimiter is known to be one: followed
    // by anything else, it can't be inside a part (a part never holds its form's delimiter),
    // so the form is broken and that part is not told as complete.
    if (in.size() < 2) return 0;
    std::size_t used = 0;
    State next = State::HEAD;
    if (in.substr(0, 2) == "--") {
        next = State::EPILOGUE;  // the closing boundary
        used = 2;
    } else {
        std::size_t i = 0;
        while (i < in.size() && is_blank(in[i])) ++i;
        if (i > MAX_PADDING) {
            stop(true);
            return 0;
        }
        if (i == in.size() || (in[i] == '\r' && i + 1 == in.size())) return 0;
        if (in.substr(i, 2) == "\r\n") {
            used = i + 2;
        } else if (in[i] == '\n') {
            used = i + 1;
        } else {
            stop(true);
            return 0;
        }
    }
    state_ = next;
    if (std::exchange(part_open_, false) && !handler_->part_end()) {
        stop(false);
        return 0;
    }
    return used;
}

std::size_t MultipartReader::head(std::string_view in) {
    std::size_t lines_end = 0;
    std::size_t used = 0;
    if (in.substr(0, 2) == "\r\n") {  // a part with no head lines
        used = 2;
    } else if (const std::size_t at = in.find("\r\n\r\n"); at != std::string_view::npos) {
        lines_end = at;
        used = at + 4;
    }
    if (used == 0) {
        if (in.size() > MAX_HEAD_SIZE) stop(true);
        return 0;
    }
    if (lines_end > MAX_HEAD_SIZE) {
        stop(true);
        return 0;
    }
    state_ = State::BODY;
    if (!handler_->part_begin(read_head(in.substr(0, lines_end)))) stop(false);
    return used;
}

std::size_t MultipartReader::body(std::string_view in) {
    const std::size_t at = in.find(delimiter_);
    if (at != std::string_view::npos) {
        if (at > 0 && !handler_->part_data(in.data(), at)) {
            stop(false);
            return 0;
        }
        state_ = State::AFTER_DELIMITER;
        part_open_ = true;
        return at + delimiter_.size();
    }
    // Everything but a tail that may be the start of the next boundary.
    std::size_t keep = 0;
    for (std::size_t k = std::min(in.size(), delimiter_.size() - 1); k > 0; --k) {
        if (in.substr(in.size() - k) == std::string_view(delimiter_).substr(0, k)) {
            keep = k;
            break;
        }
    }
    const std::size_t give = in.size() - keep;
    if (give > 0 && !handler_->part_data(in.data(), give)) {
        stop(false);
        return 0;
    }
    return give;
}

}  // namespace plovarin
