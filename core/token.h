#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plovarin {

// URL-safe Base64 (RFC 4648 section 5) without the trailing "=".
std::string base64url_encode(const std::uint8_t* data, std::size_t size);

// A new access token: 16 bytes of the OS's secure random source, 22 characters.
std::string make_token();

// Compares a presented token with the real one in time that does not depend on where they
// differ, so the token can't be guessed character by character.
bool token_equals(std::string_view presented, std::string_view token);

}  // namespace plovarin
