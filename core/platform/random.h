#pragma once

// The system's cryptographically secure random source.

#include <cstddef>
#include <cstdint>
#include <string>

namespace plovarin::platform {

// Fills `buf` from the OS's cryptographically secure source. Throws std::system_error.
void secure_random(std::uint8_t* buf, std::size_t size);

// Sixteen hex digits from that source: a name no other file in a folder has, for probes and
// temporary files.
std::string random_suffix();

}  // namespace plovarin::platform
