#include "agent-core/ascii.hpp"

#include <algorithm>

namespace brenvia {

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_uppercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

bool is_hex64(std::string_view value) noexcept {
  return value.size() == 64 && std::all_of(value.begin(), value.end(), is_ascii_hex_digit);
}

bool is_lower_hex64(std::string_view value) noexcept {
  return is_hex64(value) && std::none_of(value.begin(), value.end(), is_ascii_upper);
}

}  // namespace brenvia
