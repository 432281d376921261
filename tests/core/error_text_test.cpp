#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/error_text.h"
#include "core/paths.h"
#include "support/test_support.h"

namespace plovarin {
namespace {

namespace fs = std::filesystem;

// The failures a user can act on are said in French, as the lines that carry them.
TEST(ErrorText, CommonCausesInFrench) {
    struct Case {
        std::errc condition;
        const char* text;
    };
    const Case cases[] = {
        {std::errc::no_space_on_device, "plus d'espace libre sur le disque"},
        {std::errc::permission_denied, "accès refusé"},
        {std::errc::operation_not_permitted, "accès refusé"},
        {std::errc::not_a_directory, "ce n'est pas un dossier"},
        {std::errc::is_a_directory, "c'est un dossier"},
        {std::errc::no_such_file_or_directory, "fichier ou dossier introuvable"},
        {std::errc::read_only_file_system, "le disque est en lecture seule"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text(std::make_error_code(c.condition)), c.text);
#ifndef _WIN32
        // POSIX file calls report the same numbers in the system's category (Windows has numbers
        // of its own there: tests/windows).
        EXPECT_EQ(error_text(std::error_code(static_cast<int>(c.condition), std::system_category())), c.text);
#endif
    }
    // Anything else keeps the system's own words.
    const auto other = std::make_error_code(std::errc::connection_reset);
    EXPECT_EQ(error_text(other), other.message());
}

// As a real failure reports it: a folder wanted where a file stands.
TEST(ErrorText, FolderBlockedByAFileInFrench) {
    test::TempDir tmp;
    test::write_file(tmp / "fichier", "x");
    try {
        ensure_folder(tmp / "fichier" / "dossier");
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(error_text(e.code()), "ce n'est pas un dossier");
    }
}

}  // namespace
}  // namespace plovarin
