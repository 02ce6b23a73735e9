// The token as the box holds it (UTF-16 units) turned into the UTF-8 the request carries, strictly.
#pragma once

#include "agent-core/result.hpp"
#include "agent-core/secret.hpp"

#include <span>

namespace brenvia::configure {

enum class TokenInputError { NoTokenControl, InvalidLength, InvalidEncoding };

inline constexpr std::size_t kTokenUnitLimit = 8192;

// An unpaired surrogate fails. The result's buffer is sized once for the worst case, so it never
// moves the token while it grows.
Result<SecretBuffer, TokenInputError> utf8_from_utf16(std::span<const char16_t> units);

}  // namespace brenvia::configure
