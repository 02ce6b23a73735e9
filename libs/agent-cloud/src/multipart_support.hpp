// Helpers shared by the multipart uploads (label-PDF previews and customer documents): boundaries are made
// from the clock and a counter, in hex, and must not occur anywhere in the parts they separate.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace brenvia::cloud::multipart {

inline std::uint64_t system_micros() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  return micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
}

inline std::string hex_of(std::uint64_t value) {
  char buffer[17];
  const int length = std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(value));
  return std::string(buffer, static_cast<std::size_t>(length));
}

inline bool occurs_in(std::string_view haystack, std::string_view needle) {
  if (needle.size() > haystack.size()) return false;
  return std::search(haystack.begin(), haystack.end(),
                     std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) != haystack.end();
}

}  // namespace brenvia::cloud::multipart
