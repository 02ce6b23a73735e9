// The content of the print-profile file: the profile in force with its version, and a revision that waits
// for activation. Read strictly (unknown or repeated keys, a bad value anywhere inside, or anything but
// blanks after the value make the whole state unreadable); written compactly with all three keys.
#pragma once

#include "agent-core/result.hpp"
#include "agent-json/error.hpp"
#include "agent-json/record.hpp"
#include "agent-protocol/print_profile_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenvia {

struct LocalPrintProfileStateV1 {
  // The revisionVersion of the profile in force. Kept together with `active_profile` by the file storage;
  // the reader does not enforce that.
  std::optional<std::uint32_t> applied_version;
  std::optional<PrintProfileV1> active_profile;
  // Received and stored, not yet activated.
  std::optional<DevicePrintProfileRevisionV1> pending_revision;

  // The whole file text: one state value (object or array form, at most 127 nested levels), then only space,
  // tab, carriage return or line feed.
  static Result<LocalPrintProfileStateV1, json::Error> from_json_bytes(std::string_view bytes);
  // Compact text; every key written, null for an absent value. Fails only if the text writer does (a text
  // that is not valid UTF-8).
  Result<std::string, json::Error> serialize() const;

  friend bool operator==(const LocalPrintProfileStateV1&, const LocalPrintProfileStateV1&) = default;
};

const json::Record<LocalPrintProfileStateV1>& json_codec(json::Tag<LocalPrintProfileStateV1>);

}  // namespace brenvia
