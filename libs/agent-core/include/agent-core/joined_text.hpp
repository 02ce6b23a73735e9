// Constant texts made of other constants, joined at compile time, so that a part such as the build's version is
// written once and every text that carries it follows. The view points into a static array that ends in a NUL,
// so a C interface may take its data().
//
//   inline constexpr std::string_view kProduct = "BrenviaAgent/";
//   inline constexpr std::string_view kUserAgent = joined_text<kProduct, build::kProductVersion>;
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace brenvia {
namespace detail {

template <const std::string_view&... parts>
inline constexpr auto joined_text_storage = [] {
  std::array<char, (parts.size() + ... + 1)> text{};
  std::size_t at = 0;
  for (std::string_view part : {parts...}) {
    for (char c : part) text[at++] = c;
  }
  return text;
}();

}  // namespace detail

template <const std::string_view&... parts>
inline constexpr std::string_view joined_text{detail::joined_text_storage<parts...>.data(),
                                              detail::joined_text_storage<parts...>.size() - 1};

}  // namespace brenvia
