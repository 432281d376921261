#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plovarin {

// The boundary of a multipart/form-data Content-Type value, read as HTTP clients may write it:
// type and parameter names in any letter case, parameters in any order, white space around
// them, the value plain or quoted. Nothing when the type is another one or has no usable
// boundary.
std::optional<std::string> form_boundary(std::string_view content_type);

// The same type in the one spelling libmicrohttpd's form parser reads, never longer than the
// value it comes from (so it can take its place); nothing when there is no boundary to read.
std::optional<std::string> plain_form_type(std::string_view content_type);

}  // namespace plovarin
