/*
 * Runs content-type strings through two functions, one that extracts the multipart boundary and
 * one that only recognises the form type. Each table pairs an input with its exact answer.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "server/http/form_type.h"

namespace plovarin {
namespace {

TEST(FormBoundary, ReadsParametersInAnyOrderCaseAndQuoting) {
    struct Case {
        std::string type;
        // Empty when no boundary can be used: missing, blank, in an unclosed quote, too long, or
        // on another media type.
        std::optional<std::string> boundary;
    };
    // Inside quotes a semicolon belongs to the value and a backslash escapes the next character,
    // so the quoted a\"b reads as a"b. Of two boundaries the first wins. The row of 71 letters is
    // one past the 70 that multipart allows.
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data; boundary=abc; charset=utf-8", "abc"},
        {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
        {"multipart/form-data; charset=utf-8; boundary=abc", "abc"},
        {"multipart/form-data;boundary=\"a;b c\"", "a;b c"},
        {"multipart/form-data; boundary=\"a\\\"b\"; x=y", "a\"b"},
        {"multipart/form-data; flag; boundary=abc", "abc"},
        {"multipart/form-data; boundary=abc; boundary=def", "abc"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"abc", std::nullopt},
        {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/x-www-form-urlencoded; boundary=abc", std::nullopt},
        {"multipart/form-datax; boundary=abc", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(form_boundary(c.type), c.boundary) << c.type;
    }
}

// A form is a form whatever its parameters, so that one whose boundary can't be used is told
// apart from a body of another type.
TEST(FormBoundary, TellsAFormFromAnotherType) {
    // Blanks around the type and its letter case don't matter, but the name must match whole:
    // form-datax is refused.
    const std::pair<std::string, bool> cases[] = {
        {"multipart/form-data", true},
        {" Multipart/Form-Data ; boundary=" + std::string(200, 'a'), true},
        {"multipart/form-data; boundary=\"abc", true},
        {"multipart/mixed; boundary=abc", false},
        {"multipart/form-datax", false},
        {"application/x-www-form-urlencoded", false},
        {"", false},
    };
    for (const auto& [type, form] : cases) EXPECT_EQ(is_form_data(type), form) << type;
}

}  // namespace
}  // namespace plovarin
