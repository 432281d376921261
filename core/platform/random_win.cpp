/*
 * Fills a buffer from the system's preferred random generator with one BCrypt call.
 */
#include "core/platform/random.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <bcrypt.h>
#include <system_error>

namespace plovarin::platform {

void secure_random(std::uint8_t* buf, std::size_t size) {
    // A null algorithm handle is accepted only together with this flag.
    const NTSTATUS st = BCryptGenRandom(nullptr, buf, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st != 0) throw std::system_error(static_cast<int>(st), std::system_category(), "BCryptGenRandom");
}

}  // namespace plovarin::platform
