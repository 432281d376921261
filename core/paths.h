#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace plovarin {

// Paths cross the program's edges (settings file, JSON, HTTP, log) as UTF-8 text; these two
// are the only conversions, so no narrow code page is ever involved on Windows.
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& p);

// Creates `folder` and its missing parents. An existing folder is fine; anything else in the
// way (a file, no access) throws std::filesystem::error naming the folder.
void ensure_folder(const std::filesystem::path& folder);

}  // namespace plovarin
