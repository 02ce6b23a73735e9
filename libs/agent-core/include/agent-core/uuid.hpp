// Random version-4 UUIDs and the canonical UUID text check.
#pragma once

#include <string>
#include <string_view>

namespace brenvia {

// A new random version-4 UUID as 36 lower-case characters, 8-4-4-4-12 ("1b4e28ba-2fa1-4d2b-883f-0016d3cca427").
std::string uuid_v4();
// A new random version-4 UUID as 32 lower-case hexadecimal characters without hyphens.
std::string uuid_v4_compact();

// True exactly for 36 bytes with "-" at positions 8, 13, 18 and 23 and hexadecimal digits of either case
// elsewhere. The version and variant digits are not looked at.
bool is_uuid_text(std::string_view text) noexcept;

}  // namespace brenvia
