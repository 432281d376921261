#pragma once

#include <filesystem>
#include <functional>
#include <string>

class QWidget;

namespace plovarin {

// Asks the user for a folder: the system's dialog with `title`, opened in `start`. An empty
// path means the user cancelled. Tests answer it themselves.
using FolderDialog =
    std::function<std::filesystem::path(QWidget* parent, const std::string& title, const std::filesystem::path& start)>;

// Shows `folder` in the system's file manager; false with `error` set when the system refused.
// Tests put their own in, so no file manager starts.
using FolderOpener = std::function<bool(const std::filesystem::path& folder, std::string& error)>;

FolderDialog system_folder_dialog();
FolderOpener system_folder_opener();

}  // namespace plovarin
