/*
 * Fills FileInfo from one status call, by descriptor or by path, with info_of_stat as the shared
 * conversion so both give the same fields for the same file. Modification times go through the
 * standard library instead, which needs a change of clock in each direction. Failures of the
 * status calls carry errno in the generic category.
 */
#include "core/platform/file_info.h"

#include <sys/stat.h>

#include <cerrno>

namespace plovarin::platform {

namespace {

FileInfo info_of_stat(const struct stat& st) {
    // Widened before multiplying, so a narrower time_t can't overflow. 2 s and 5 ns give
    // 2000000005; before the epoch the nanoseconds still count forward, so -1 s and 999999999 ns
    // give -1.
    const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    FileInfo info;
    info.regular = S_ISREG(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    info.mtime = static_cast<std::int64_t>(st.st_mtime);
    info.mtime_ns = ns(st.st_mtim);
    info.device = static_cast<std::uint64_t>(st.st_dev);
    info.file_id = static_cast<std::uint64_t>(st.st_ino);
    info.change_ns = ns(st.st_ctim);
    return info;
}

}  // namespace

std::optional<FileInfo> file_info(int fd, std::error_code& ec) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ec.assign(errno, std::generic_category());
        return std::nullopt;
    }
    return info_of_stat(st);
}

std::optional<FileInfo> file_info_at(const std::filesystem::path& p, std::error_code& ec) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) {
        ec.assign(errno, std::generic_category());
        return std::nullopt;
    }
    return info_of_stat(st);
}

bool set_modification_time(const std::filesystem::path& p, std::chrono::system_clock::time_point t,
                           std::error_code& ec) {
    // The file clock may have another epoch than the system clock, so the time is converted and
    // not merely cast.
    std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(t), ec);
    return !ec;
}

std::optional<std::chrono::system_clock::time_point> modification_time(const std::filesystem::path& p) {
    std::error_code ec;
    const auto t = std::filesystem::last_write_time(p, ec);
    if (ec) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t));
}

}  // namespace plovarin::platform
