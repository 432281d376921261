#include "ui/folder_commands.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QUrl>

#include "core/paths.h"

namespace plovarin {

FolderDialog system_folder_dialog() {
    return [](QWidget* parent, const std::string& title, const std::filesystem::path& start) {
        const QString chosen = QFileDialog::getExistingDirectory(parent, QString::fromStdString(title),
                                                                 QString::fromStdString(path_to_utf8(start)));
        // Qt answers with "/" on every system; the path is stored and shown as the system
        // writes it (C:\Users\...).
        return path_from_utf8(QDir::toNativeSeparators(chosen).toStdString());
    };
}

FolderOpener system_folder_opener() {
    return [](const std::filesystem::path& folder, std::string& error) {
        const QString local = QString::fromStdString(path_to_utf8(folder));
        if (QDesktopServices::openUrl(QUrl::fromLocalFile(local))) return true;
        // The desktop services give no reason of their own.
        error = "le système n'a pas pu ouvrir « " + path_to_utf8(folder) + " » dans le gestionnaire de fichiers";
        return false;
    };
}

}  // namespace plovarin
