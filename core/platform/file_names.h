#pragma once

// Files by their names in a folder: long paths, removing, publishing without replacing,
// replacing in one step, making the names durable.

#include <filesystem>
#include <system_error>

namespace plovarin::platform {

// The path as the system's file calls below are given it. On Windows, a path too long for the
// classic limit of 260 characters (248 for a folder) goes in its extended form, "\\?\C:\..."
// or "\\?\UNC\server\share\...", which has no such limit whatever the system's settings; as
// that form takes every character literally, the path is first made absolute the way the system
// would ("/" to "\", "." and ".." resolved). Shorter paths, and everything elsewhere, are given
// unchanged.
std::filesystem::path os_path(const std::filesystem::path& p);

// Removes `p` if it is a regular file. A folder or a link under that name is left alone, and the
// call fails with std::errc::operation_not_permitted.
bool remove_regular_file(const std::filesystem::path& p, std::error_code& ec);

// Moves `from` to `to` unless something already exists at `to`; then fails with
// std::errc::file_exists and leaves both alone. Never replaces a file. On Windows the moved
// file is no longer hidden, and a move refused because another program (an antivirus, a sync
// client) briefly holds the file is tried again for a short while.
bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// Puts `from` in the place of `to` in one step, replacing `to` if it exists: a reader finds the
// old file or the new one, never a mix. Same retry on Windows as rename_no_replace.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);

// True when a new file can be made in `folder` (tried for real, then removed): permission bits
// and Windows' access lists both have their say.
bool folder_accepts_new_files(const std::filesystem::path& folder);

// Makes the folder's entries (a file just renamed into it) durable. Nothing to do on Windows,
// where the rename itself is written through.
bool flush_folder(const std::filesystem::path& p, std::error_code& ec);

}  // namespace plovarin::platform
