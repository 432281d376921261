#pragma once

#include <QString>

class QCoreApplication;
class QTranslator;

namespace plovarin {

// Qt's own catalogue of French texts (standard buttons, the folder dialog).
inline constexpr const char* QT_FRENCH_CATALOGUE = "qtbase_fr";
// Beside the program, where the Windows package puts the catalogue.
inline constexpr const char* QT_TRANSLATIONS_FOLDER = "translations";

// Makes Qt's own dialogs and buttons speak French, as the rest of the program does: the
// catalogue in `translations` beside the program first (Windows, where Qt brings none), Qt's
// installed one otherwise. Returns the installed translator (owned by `app`; its filePath() is
// the file loaded), or nullptr when none was found and Qt's texts stay English.
QTranslator* install_qt_french(QCoreApplication& app, const QString& program_dir);

}  // namespace plovarin
