/*
 * Runs the window's folder and help commands on the real application and compares the state, the
 * labels, the settings file and the log with what each command should leave. The fixture plays the
 * desktop: a test sets dialog_answer or open_error before a command, then reads dialog_calls,
 * opened and messages() after it. start() comes first, as it hands back the application whose
 * members are checked. Log positions taken before a step keep older lines out of the comparison.
 */
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "core/paths.h"
#include "core/settings.h"
#include "server/received_file.h"
#include "app_fixture.h"
#include "expected_guide.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;
using test::AppFixture;
using test::expected_guide;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class FolderCommands : public AppFixture {};

// Both "change" commands, one table: the dialog's title and start, cancel, a choice, the same
// choice again.
TEST_F(FolderCommands, SelectCancelChooseAndChooseAgain) {
    // Member pointers let one loop body run either command and read its own label, while
    // `reception` picks the matching getter of the state.
    struct Command {
        const char* name;
        void (TavrikApp::*run)();
        const char* title;
        QLabel* TavrikApp::*label;
        bool reception;
        const char* log_prefix;
    };
    const Command commands[] = {
        {"reception", &TavrikApp::select_folder, "Sélectionner le dossier de réception", &TavrikApp::folder_path_label,
         true, "Dossier de réception changé: "},
        {"send", &TavrikApp::select_send_folder, "Dossier d'envoi vers Mobile", &TavrikApp::send_folder_path_label,
         false, "Dossier d'envoi changé: "},
    };
    TavrikApp& a = start();
    const fs::path settings = tmp / CONFIG_FILE_NAME;
    for (const Command& c : commands) {
        SCOPED_TRACE(c.name);
        // Asks the state again at each call, so the same lambda gives the folder before and after
        // a command.
        auto folder = [&] { return c.reception ? a.state.reception_folder() : a.state.send_folder(); };
        const fs::path before = folder();
        const std::string settings_before = test::read_file(settings);
        // Taken anew for each row: the second row's log still holds the first row's lines, and
        // messages(lines_before) skips them.
        const std::size_t lines_before = log_lines().size();
        dialog_calls.clear();

        dialog_answer.clear();  // cancel
        (a.*c.run)();
        ASSERT_EQ(dialog_calls.size(), 1u);
        EXPECT_EQ(dialog_calls[0].title, c.title);
        EXPECT_EQ(dialog_calls[0].start, before);
        EXPECT_EQ(folder(), before);
        EXPECT_EQ((a.*c.label)->text().toStdString(), path_to_utf8(before));
        EXPECT_EQ(test::read_file(settings), settings_before);
        EXPECT_EQ(log_lines().size(), lines_before);

        // The space and the accent make the path pass through the UTF-8 conversion on its way to
        // the label and the log. The row's name gives each command a folder of its own, such as
        // "choisi é send".
        const fs::path chosen = tmp / (std::string("choisi é ") + c.name);
        fs::create_directories(chosen);
        dialog_answer = chosen;
        (a.*c.run)();
        EXPECT_EQ(folder(), chosen);
        EXPECT_EQ((a.*c.label)->text().toStdString(), path_to_utf8(chosen));
        // The expected text names both folders, so a save that lost the other command's folder
        // would fail here too.
        EXPECT_EQ(test::read_file(settings),
                  settings_text(a.state.reception_folder(), a.state.send_folder(), native_eol()));
        ASSERT_EQ(log_lines().size(), lines_before + 1);
        EXPECT_EQ(messages(lines_before).back(), c.log_prefix + path_to_utf8(chosen));

        // The same folder again still saves and logs; the next dialog starts in it.
        fs::remove(settings);
        (a.*c.run)();
        EXPECT_EQ(dialog_calls.back().start, chosen);
        // The file was removed just before the command ran, so this text can only come from a new
        // save, not from the one above.
        EXPECT_EQ(test::read_file(settings),
                  settings_text(a.state.reception_folder(), a.state.send_folder(), native_eol()));
        // Exactly two lines for three runs of the command: the cancelled one added none, each
        // choice added one.
        EXPECT_EQ(messages(lines_before),
                  (std::vector<std::string>{c.log_prefix + path_to_utf8(chosen), c.log_prefix + path_to_utf8(chosen)}));
    }
}

// « Changer le dossier » while a file is coming in slices: the file ends in the folder the window
// shows, and the log line says which.
TEST_F(FolderCommands, AFileFinishedAfterAFolderChangeLandsInTheNewFolder) {
    TavrikApp& a = start();
    const std::string url = "http://127.0.0.1:" + std::to_string(a.listening_port()) + "/upload";
    // Sends one part of an 8-byte file. The fixed upload_id ties the calls together: offset 0
    // carries "abcd", and offset 4 carries "efgh", which brings the file to its total of 8.
    auto slice = [&](std::uint64_t offset, const std::string& bytes) {
        return test::http_post_multipart(
            url,
            {test::field("token", a.token), test::field("upload_id", "Zq3-x_9aKd0PfLw2"),
             test::field("offset", std::to_string(offset)), test::field("total", "8"), test::file("video.mp4", bytes)});
    };
    const fs::path before = a.state.reception_folder();
    // The first slice has to be accepted before the folder changes, or the upload would not
    // straddle the change.
    ASSERT_EQ(slice(0, "abcd").status, 200);

    const fs::path chosen = tmp / "Nouveau dossier";
    fs::create_directories(chosen);
    dialog_answer = chosen;
    a.select_folder();
    const auto last = slice(4, "efgh");
    ASSERT_EQ(last.status, 200) << last.body;

    const auto files = test::entries(chosen);
    // The saved name is read from the folder because received names carry the local time. The
    // assertion stops the test before files[0] is read from an empty list.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(test::read_file(chosen / files[0]), "abcdefgh");
    // rfind with position 0 looks at the start of the name only: it gives 0 when the name begins
    // with the prefix, so anything but 0 means no temporary file stayed behind.
    for (const auto& left : test::entries(before)) EXPECT_NE(left.rfind(UPLOAD_TEMP_PREFIX, 0), 0u) << left;
    // The log line is waited for rather than expected as soon as the reply is back, and looked for
    // in the whole log, since its position isn't fixed.
    EXPECT_TRUE(run_until([&] {
        const auto lines = messages(0);
        return std::find(lines.begin(), lines.end(),
                         "✓ Fichier reçu: " + files[0] + " (dans " + path_to_utf8(chosen) + ")") != lines.end();
    }));
}

// Settings that can't be saved (here a folder stands where the file goes): said in the log at
// start and at each change, as well as on standard output; the program goes on with the
// folders it has.
TEST_F(FolderCommands, SettingsThatCannotBeSavedAreReportedInTheLog) {
    fs::create_directories(tmp / CONFIG_FILE_NAME);
    // The cause in French, as the rest of the line.
    const std::string line = "Erreur lors de la sauvegarde de la config: c'est un dossier";
    // Capturing begins before start(), whose own failed save prints the first of the two lines
    // expected at the end.
    testing::internal::CaptureStdout();
    TavrikApp& a = start();
    EXPECT_EQ(messages(), std::vector<std::string>{line});

    const fs::path chosen = tmp / "choisi";
    fs::create_directories(chosen);
    dialog_answer = chosen;
    a.select_folder();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(a.state.reception_folder(), chosen);
    // The order matters: the second error precedes the change line, so the save is tried before
    // the change is logged, and its failure doesn't hold that line back.
    EXPECT_EQ(messages(),
              (std::vector<std::string>{line, line, "Dossier de réception changé: " + path_to_utf8(chosen)}));
    EXPECT_EQ(out, line + "\n" + line + "\n");
}

// The folder is deleted after start(), so the state still names it when the command runs; the
// dialog then gets the fixture's home folder instead of a missing path.
TEST_F(FolderCommands, DialogStartsInTheHomeFolderWhenTheFolderIsGone) {
    TavrikApp& a = start();
    fs::remove_all(a.state.send_folder());
    a.select_send_folder();
    ASSERT_EQ(dialog_calls.size(), 1u);
    EXPECT_EQ(dialog_calls[0].start, tmp / "home");
}

TEST_F(FolderCommands, OpeningRecreatesADeletedFolderAndReportsFailures) {
    TavrikApp& a = start();
    const fs::path reception = a.state.reception_folder();
    const fs::path send = a.state.send_folder();
    fs::remove_all(reception);

    a.open_reception_folder();
    EXPECT_TRUE(fs::is_directory(reception));
    a.open_send_folder();
    open_error = "accès refusé";
    a.open_send_folder();
    // The opener is called even when it reports an error, so the send folder appears twice: once
    // opened, once refused.
    EXPECT_EQ(opened, (std::vector<fs::path>{reception, send, send}));
    EXPECT_EQ(messages(), (std::vector<std::string>{"Dossier ouvert: " + path_to_utf8(reception),
                                                    "Dossier d'envoi ouvert: " + path_to_utf8(send),
                                                    "Erreur lors de l'ouverture du dossier: accès refusé"}));

    // A folder that can't be made: nothing is opened, the program goes on, and the reason is in
    // the log (a windowed program's standard error is seen by no one) as well as on stderr.
    fs::remove_all(send);
    // A plain file under the folder's name makes creation fail. With the name merely free, the
    // folder would be made again, as the reception folder was above.
    test::write_file(send, "un fichier à sa place");
    const std::size_t lines_before = log_lines().size();
    testing::internal::CaptureStderr();
    a.open_send_folder();
    const std::string err = testing::internal::GetCapturedStderr();
    // Still the three calls from before: the failed creation stopped the command ahead of the
    // opener.
    EXPECT_EQ(opened.size(), 3u);
    const std::string line = "Impossible de créer le dossier " + path_to_utf8(send) + " : ce n'est pas un dossier";
    EXPECT_EQ(messages(lines_before), std::vector<std::string>{line});
    EXPECT_EQ(err, line + "\n");
}

TEST_F(FolderCommands, EachButtonCallsItsCommand) {
    TavrikApp& a = start();
    root->show();
    // Compares the whole text, so "Ouvrir le dossier" doesn't match the button with the icon.
    // `nth` tells buttons of the same text apart; with too few of them the check fails and value()
    // gives a null pointer.
    auto button = [&](const char* text, int nth = 0) {
        QList<QPushButton*> found;
        for (QPushButton* b : root->findChildren<QPushButton*>())
            if (b->text() == QString::fromUtf8(text)) found << b;
        EXPECT_GT(found.size(), nth) << text;
        return found.value(nth);
    };
    const fs::path reception = a.state.reception_folder();
    const fs::path send = a.state.send_folder();

    QTest::mouseClick(button("📁 Ouvrir le dossier"), Qt::LeftButton);
    QTest::mouseClick(button("Ouvrir le dossier", 0), Qt::LeftButton);
    QTest::mouseClick(button("Ouvrir le dossier", 1), Qt::LeftButton);
    EXPECT_EQ(opened, (std::vector<fs::path>{reception, reception, send}));

    QTest::mouseClick(button("⚙️ Paramètres"), Qt::LeftButton);
    QTest::mouseClick(button("Changer le dossier", 0), Qt::LeftButton);
    QTest::mouseClick(button("Changer le dossier", 1), Qt::LeftButton);
    // Three clicks, three dialogs: the settings button opens the reception dialog too, hence the
    // same title twice.
    ASSERT_EQ(dialog_calls.size(), 3u);
    EXPECT_EQ(dialog_calls[0].title, "Sélectionner le dossier de réception");
    EXPECT_EQ(dialog_calls[1].title, "Sélectionner le dossier de réception");
    EXPECT_EQ(dialog_calls[2].title, "Dossier d'envoi vers Mobile");

    auto help_windows = [] {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "help_window" && w->isVisible()) ++n;
        return n;
    };
    QTest::mouseClick(button("❓ Aide"), Qt::LeftButton);
    EXPECT_EQ(help_windows(), 1);
}

class HelpWindow : public AppFixture {};

TEST_F(HelpWindow, TwoWindowsTheGuideExactlyReadOnlyAndFermerClosesItsOwn) {
    TavrikApp& a = start();
    root->show();
    // A QPointer turns null when its widget is destroyed, which is how the end of the test can
    // tell a deleted window from a hidden one.
    QPointer<QWidget> first = a.show_help_window();
    QPointer<QWidget> second = a.show_help_window();
    ASSERT_TRUE(first && second);
    EXPECT_NE(first.data(), second.data());
    EXPECT_TRUE(first->isWindow());
    EXPECT_EQ(first->windowTitle().toStdString(), "Aide - Plovarin");
    EXPECT_EQ(first->minimumSize(), QSize(650, 550));
    EXPECT_FALSE(first->isModal());

    auto* text = first->findChild<QPlainTextEdit*>("help_text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText().toStdString(), expected_guide(a.listening_port()));
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    // Typing goes to the focused text and must leave it unchanged, while selecting, needed for
    // copying, must still work.
    text->setFocus();
    QTest::keyClicks(text, "xyz");
    EXPECT_EQ(text->toPlainText().toStdString(), expected_guide(a.listening_port()));
    text->selectAll();
    EXPECT_FALSE(text->textCursor().selectedText().isEmpty());
    QStringList titles;
    for (QLabel* l : first->findChildren<QLabel*>()) titles << l->text();
    EXPECT_TRUE(titles.contains(QString::fromUtf8("📖 Guide d'utilisation - Accès à distance")));

    auto* close = second->findChild<QPushButton*>("help_close_button");
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->text().toStdString(), "Fermer");
    QTest::mouseClick(close, Qt::LeftButton);
    // No event loop runs here, so a deletion put off with deleteLater() would stay pending; this
    // delivers it before the pointer is checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(second.isNull()) << "the window that was closed is gone";
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(root->isVisible());
}

}  // namespace
}  // namespace plovarin
