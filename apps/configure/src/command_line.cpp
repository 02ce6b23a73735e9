#include "command_line.hpp"

#include <charconv>
#include <optional>

namespace brenvia::configure {
namespace {

std::optional<std::int64_t> parse_owner(std::string_view text) {
  // from_chars takes a leading "-" but not "+".
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

}  // namespace

Result<std::int64_t, std::string> parse_command_line(std::span<const std::string_view> arguments) {
  std::optional<std::int64_t> owner;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != "--owner-window" || owner) return fail(std::string(kArgumentsInvalidText));
    // The value is taken as the option's even when it looks like an option; a bad one leaves the owner unset.
    if (++i < arguments.size()) owner = parse_owner(arguments[i]);
  }
  if (!owner) return fail(std::string(kOwnerMissingText));
  return *owner;
}

}  // namespace brenvia::configure
