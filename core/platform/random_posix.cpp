#include "core/platform/random.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace plovarin::platform {

void secure_random(std::uint8_t* buf, std::size_t size) {
    // getentropy takes at most 256 bytes a call.
    while (size > 0) {
        const std::size_t n = size > 256 ? 256 : size;
        if (getentropy(buf, n) != 0) throw std::system_error(errno, std::generic_category(), "getentropy");
        buf += n;
        size -= n;
    }
}

}  // namespace plovarin::platform
