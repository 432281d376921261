/*
 * Checks that install_qt_french turns Qt's own dialog texts French, with the catalogue taken from
 * either of two places. Each pass makes a temporary program folder, installs the translator for it
 * and reads the captions of real widgets. The widgets are built after the installation because
 * they take their texts when created. The translator is removed at the end of a pass, so the
 * second can't succeed on the first one's work.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLibraryInfo>
#include <QPushButton>
#include <QTranslator>

#include <filesystem>

#include "support/qt_app.h"
#include "support/test_support.h"
#include "ui/qt_translation.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;

QString qstr(const fs::path& p) { return QString::fromStdString(path_to_utf8(p)); }

QString installed_catalogue() {
    return QDir(QLibraryInfo::path(QLibraryInfo::TranslationsPath)).filePath("qtbase_fr.qm");
}

// Qt's own dialog texts, as the user sees them once the catalogue is in: French, whether it
// comes from beside the program (the Windows package) or from Qt's installation.
TEST(QtTranslation, QtsOwnButtonsAndFolderDialogSpeakFrench) {
    QApplication& app = test::qt_app();
    ASSERT_TRUE(QFileInfo::exists(installed_catalogue())) << "Debian's qt6-translations-l10n";
    struct Case {
        const char* name;
        bool shipped_beside_the_program;
    };
    for (const Case c : {Case{"Qt's installed catalogue", false}, Case{"the catalogue beside the program", true}}) {
        SCOPED_TRACE(c.name);
        test::TempDir program;
        // Without a copy beside the program, the installed file is the one that must be loaded.
        QString expected_file = installed_catalogue();
        if (c.shipped_beside_the_program) {
            fs::create_directories(program / "translations");
            expected_file = qstr(program / "translations" / "qtbase_fr.qm");
            ASSERT_TRUE(QFile::copy(installed_catalogue(), expected_file));
        }
        QTranslator* translator = install_qt_french(app, qstr(program.path()));
        ASSERT_NE(translator, nullptr);
        // Both files hold the same texts, so only the path tells which was loaded. Canonical paths
        // keep symbolic links from making equal files look different.
        EXPECT_EQ(QFileInfo(translator->filePath()).canonicalFilePath(), QFileInfo(expected_file).canonicalFilePath());

        QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        // The ampersand marks the shortcut letter and isn't part of the visible word.
        EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text().remove('&').toStdString(), "Annuler");

        // The folder dialog as "Changer le dossier" opens it (Qt's own dialog where the system
        // has none).
        QFileDialog dialog(nullptr, "Sélectionner le dossier de réception", qstr(program.path()));
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly);
        // The object names looked up below exist only in Qt's own dialog, not in a native one.
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        auto* look_in = dialog.findChild<QLabel*>("lookInLabel");
        ASSERT_NE(look_in, nullptr);
        EXPECT_EQ(look_in->text().toStdString(), "Voir dans :");
        auto* box = dialog.findChild<QDialogButtonBox*>("buttonBox");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->button(QDialogButtonBox::Cancel)->text().remove('&').toStdString(), "Annuler");

        QCoreApplication::removeTranslator(translator);
        delete translator;
    }
}

}  // namespace
}  // namespace plovarin
