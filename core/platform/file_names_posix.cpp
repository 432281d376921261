/*
 * Removes, renames and replaces files by name, relying on single system calls where a step must
 * not be seen half done. A rename becomes durable only once its folder is synced: replace_file
 * tries that itself, while rename_no_replace leaves it to a later flush_folder by the caller.
 */
#include "core/platform/file_names.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/platform/random.h"

namespace plovarin::platform {

std::filesystem::path os_path(const std::filesystem::path& p) { return p; }

bool remove_regular_file(const std::filesystem::path& p, std::error_code& ec) {
    struct stat st {};
    // lstat looks at the name itself. stat would follow a link and report its target, and the link
    // would then be removed as if it were a regular file.
    if (::lstat(p.c_str(), &st) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
        return false;
    }
    if (::unlink(p.c_str()) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    return true;
}

bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    // The new name itself reaches the disk with the folder's entry.
    const int dir =
        ::open(to.parent_path().empty() ? "." : to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The rename is already done, so a folder that can't be opened or synced doesn't make the call
    // fail; flush_folder is the one that reports such errors.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

bool folder_accepts_new_files(const std::filesystem::path& folder) {
    // The random suffix keeps simultaneous probes apart, and O_EXCL below ensures that the file
    // removed afterwards is the one made here.
    const std::filesystem::path probe = folder / (".plovarin-write-test-" + random_suffix());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

bool flush_folder(const std::filesystem::path& p, std::error_code& ec) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    const bool ok = ::fsync(fd) == 0;
    // errno is read before the close, which could change it.
    if (!ok) ec.assign(errno, std::generic_category());
    ::close(fd);
    return ok;
}

bool rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    // These two mean that the flag or the call itself isn't supported, so another way is tried.
    // Other errors, an existing target among them, are final.
    if (errno != EINVAL && errno != ENOSYS) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    // File systems without RENAME_NOREPLACE: a hard link fails on an existing name too.
    if (::link(from.c_str(), to.c_str()) != 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    ::unlink(from.c_str());
    // For a moment both names led to the same file, so the content was reachable throughout.
    return true;
}

}  // namespace plovarin::platform
