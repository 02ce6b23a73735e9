// Helpers shared by the multipart uploads (label-PDF previews and customer documents): boundaries are made
// from the clock and a counter, in hex, and must not occur anywhere in the parts they separate.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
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

// "<prefix>-<micros hex>-<counter hex>", lower case without leading zeros.
inline std::string boundary_text(std::string_view prefix, std::uint64_t micros, std::uint64_t counter) {
  std::string boundary(prefix);
  boundary.append("-").append(hex_of(micros)).append("-").append(hex_of(counter));
  return boundary;
}

// Up to `attempts` candidates, each from a fresh clock reading and the counter's next value (drawn also for
// candidates that collide); the first for which `collides` is false. None when every candidate collides.
template <class Collides>
std::optional<std::string> choose_boundary(std::string_view prefix, int attempts,
                                           const std::function<std::uint64_t()>& clock_micros,
                                           std::atomic<std::uint64_t>& counter, const Collides& collides) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    const std::uint64_t micros = clock_micros();
    std::string candidate = boundary_text(prefix, micros, counter.fetch_add(1, std::memory_order_relaxed));
    if (!collides(std::string_view(candidate))) return candidate;
  }
  return std::nullopt;
}

}  // namespace brenvia::cloud::multipart
