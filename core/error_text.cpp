/*
 * Turns an error code into a short French phrase, or into the library's own message when no phrase
 * fits. The code's category decides how its number is read, and Windows numbers are first mapped
 * to a std::errc condition so that each phrase is written once. Both lookups answer null for a
 * number they don't know, which leaves the fallback to error_text.
 */
#include "core/error_text.h"

namespace plovarin {

namespace {

const char* french_text(std::errc condition) {
    switch (condition) {
        case std::errc::no_space_on_device:
            return "plus d'espace libre sur le disque";
        case std::errc::permission_denied:
        case std::errc::operation_not_permitted:
            return "accès refusé";
        case std::errc::not_a_directory:
            return "ce n'est pas un dossier";
        case std::errc::is_a_directory:
            return "c'est un dossier";
        case std::errc::no_such_file_or_directory:
            return "fichier ou dossier introuvable";
        case std::errc::read_only_file_system:
            return "le disque est en lecture seule";
        case std::errc::file_exists:
            return "un fichier de ce nom existe déjà";
        case std::errc::filename_too_long:
            return "nom ou chemin trop long";
        default:
            return nullptr;
    }
}

#ifdef _WIN32
// Windows' own numbers (system category), as the file calls report them.
const char* french_windows_text(int code) {
    switch (code) {
        case 2:  // ERROR_FILE_NOT_FOUND
        case 3:  // ERROR_PATH_NOT_FOUND
            return french_text(std::errc::no_such_file_or_directory);
        case 5:   // ERROR_ACCESS_DENIED
        case 32:  // ERROR_SHARING_VIOLATION
            return french_text(std::errc::permission_denied);
        case 19:  // ERROR_WRITE_PROTECT
            return french_text(std::errc::read_only_file_system);
        case 39:   // ERROR_HANDLE_DISK_FULL
        case 112:  // ERROR_DISK_FULL
            return french_text(std::errc::no_space_on_device);
        case 80:   // ERROR_FILE_EXISTS
        case 183:  // ERROR_ALREADY_EXISTS
            return french_text(std::errc::file_exists);
        case 206:  // ERROR_FILENAME_EXCED_RANGE
            return french_text(std::errc::filename_too_long);
        case 267:  // ERROR_DIRECTORY
            return french_text(std::errc::not_a_directory);
        default:
            return nullptr;
    }
}
#endif

}  // namespace

std::string error_text(const std::error_code& ec) {
    // Value 0 counts as success in a std::error_code, whose message would then read as good news
    // inside an error line.
    if (!ec) return "erreur inconnue";
    const char* text = nullptr;
    // The same number differs by category: on Windows, 5 in the system category gives "accès
    // refusé", while a generic 5 is EIO, has no phrase here and falls through to message().
    if (ec.category() == std::generic_category()) {
        text = french_text(static_cast<std::errc>(ec.value()));
    } else if (ec.category() == std::system_category()) {
#ifdef _WIN32
        text = french_windows_text(ec.value());
#else
        // The cast works because std::errc enumerators have the values of the errno constants.
        text = french_text(static_cast<std::errc>(ec.value()));  // errno values on POSIX
#endif
    }
    return text ? std::string(text) : ec.message();
}

}  // namespace plovarin
