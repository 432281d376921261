#pragma once

#include <string>
#include <system_error>

namespace plovarin {

// The text of a system failure for the log and the window, which speak French: the common
// causes a user can act on (no space left, access denied, not a folder, nothing under that name,
// a read-only disk) in French, whatever language the system or the C++ library would answer in;
// any other failure keeps the system's own text.
std::string error_text(const std::error_code& ec);

}  // namespace plovarin
