// How a mode of vornrefit ends: an exit status passed on unchanged, or an update error (a code text, or a
// phrase ending in a code) that gives exit code 1.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace brenvia::updater {

struct ModeOutcome {
  std::variant<std::uint32_t, std::string> value;

  static ModeOutcome exit_status(std::uint32_t status) { return ModeOutcome{status}; }
  static ModeOutcome update_error(std::string text) { return ModeOutcome{std::move(text)}; }
  bool is_error() const noexcept { return std::holds_alternative<std::string>(value); }
  const std::string& error_text() const { return std::get<std::string>(value); }
  std::uint32_t status() const { return std::get<std::uint32_t>(value); }
};

}  // namespace brenvia::updater
