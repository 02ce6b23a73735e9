// The records the installer keeps of what it replaces: the service registration and the start-up
// registration, as the installer journal stores them, and the one error of every installation step.
// Their JSON form (the journal's nested objects) is declared here once; the journal itself lives with
// the installer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent-json/record.hpp"

namespace brenvia::windows {

// A failed installation step: the Chinese text the run logs and shows. The engine adds no code of
// its own and decides nothing by the text.
struct [[nodiscard]] InstallError {
  std::string text;
  friend bool operator==(const InstallError&, const InstallError&) = default;
};

inline InstallError install_error(std::string text) { return InstallError{std::move(text)}; }

// One registration of the service. On this platform the unit file is the registration: binary_path is
// its ExecStart, display_name its Description, start_type 2/3/4 enabled/neither/masked, and dacl_sddl
// the text of the polkit rule that lets interactive users start the unit ("" = no rule).
struct ServiceRecord {
  std::string binary_path;
  std::string display_name;
  std::uint32_t start_type = 3;
  std::string dacl_sddl;
  friend bool operator==(const ServiceRecord&, const ServiceRecord&) = default;
};

// The state of one saved value: not looked at, absent, or present with its text.
struct SavedUnavailable {
  friend bool operator==(const SavedUnavailable&, const SavedUnavailable&) = default;
};
struct SavedAbsent {
  friend bool operator==(const SavedAbsent&, const SavedAbsent&) = default;
};
struct SavedPresent {
  std::string text;
  friend bool operator==(const SavedPresent&, const SavedPresent&) = default;
};
using SavedRegistryValue = std::variant<SavedUnavailable, SavedAbsent, SavedPresent>;

// The start-up registration: the start-up user's autostart entry and the machine's record of who
// that user is ("StartupUserSid").
struct RegistrationRecord {
  std::optional<std::string> user_sid;
  SavedRegistryValue run_value = SavedUnavailable{};
  SavedRegistryValue startup_user_sid = SavedUnavailable{};
  friend bool operator==(const RegistrationRecord&, const RegistrationRecord&) = default;
};

// "Unavailable", "Absent", or {"Present": text}; the bare string "Present" is refused.
struct SavedRegistryValueCodec {
  Result<void, json::Error> read(json::Source& src, SavedRegistryValue& out) const;
  void write(json::Writer& w, const SavedRegistryValue& value) const;
};

const json::Record<ServiceRecord>& json_codec(json::Tag<ServiceRecord>);
const json::Record<RegistrationRecord>& json_codec(json::Tag<RegistrationRecord>);

}  // namespace brenvia::windows
