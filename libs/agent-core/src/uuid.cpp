/*
 * Generates random version-4 UUID text through libuuid, either hyphenated lower case or as 32 bare
 * hex digits, and checks whether a string has the hyphenated 8-4-4-4-12 hex shape.
 */
#include "agent-core/uuid.hpp"

#include <uuid/uuid.h>

#include <algorithm>

namespace brenvia {

std::string uuid_v4() {
  uuid_t value;
  // libuuid draws from getrandom(); the version and variant bits are set for us.
  uuid_generate_random(value);
  // 36 characters plus the terminating NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(value, text);
  return std::string(text, 36);
}

std::string uuid_v4_compact() {
  std::string text = uuid_v4();
  text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
  return text;
}

// Both cases of hex digit pass, and the version and variant digits are not checked.
bool is_uuid_text(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace brenvia
