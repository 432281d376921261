/*
 * Tries the catalogue folders in order and stops at the first translator that both loads and
 * installs.
 */
#include "ui/qt_translation.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

namespace plovarin {

QTranslator* install_qt_french(QCoreApplication& app, const QString& program_dir) {
    const QString name = QString::fromLatin1(QT_FRENCH_CATALOGUE);
    const QStringList places = {QDir(program_dir).filePath(QString::fromLatin1(QT_TRANSLATIONS_FOLDER)),
                                QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    for (const QString& place : places) {
        auto* translator = new QTranslator(&app);
        if (translator->load(name, place) && app.installTranslator(translator)) return translator;
        // A failed translator is removed at once; as a child of app it would otherwise stay until
        // app is destroyed.
        delete translator;
    }
    return nullptr;
}

}  // namespace plovarin
