// Wire texts of the enumerations, kept in value order: value i has text i.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace brenvia::detail {

template <class E>
std::string_view enum_text(std::span<const std::string_view> texts, E value) noexcept {
  const auto index = static_cast<std::size_t>(value);
  return index < texts.size() ? texts[index] : std::string_view{};
}

// Exact match only: case and spelling count.
template <class E>
std::optional<E> enum_from_text(std::span<const std::string_view> texts, std::string_view text) noexcept {
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace brenvia::detail
