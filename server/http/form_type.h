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

// Whether the Content-Type value is multipart/form-data, whatever its parameters.
bool is_form_data(std::string_view content_type);

}  // namespace plovarin
