#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace plovarin {

// Paths cross the program's edges (settings file, JSON, HTTP, log, window) as UTF-8 text; these
// are the only conversions, so no narrow code page is ever involved on Windows.
std::filesystem::path path_from_utf8(std::string_view text);

// The path as text: always valid UTF-8, and never throws, whatever the disk holds. A name that
// isn't text is read as closely as it can be: on Windows each lone UTF-16 surrogate (which NTFS
// allows) becomes U+FFFD; elsewhere each byte that doesn't belong to valid UTF-8 (Latin-1 from an
// old USB stick) is read as its Latin-1 character. `exact` tells whether the text names the path
// unchanged, i.e. whether path_from_utf8() of it gives the same path back.
std::string path_to_utf8(const std::filesystem::path& p);
std::string path_to_utf8(const std::filesystem::path& p, bool& exact);

// Creates `folder` and its missing parents. An existing folder is fine; anything else in the
// way (a file, no access) throws std::filesystem::error naming the folder.
void ensure_folder(const std::filesystem::path& folder);

}  // namespace plovarin
