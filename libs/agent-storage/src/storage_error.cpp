/*
 * Builds StorageError values through one named constructor per kind, each setting the kind plus
 * the payload that kind uses: text, a SQLite code or a schema version. It renders them as
 * user-facing text and turns them into AgentError values, all of which carry
 * LOCAL_CONFIGURATION_FAILED.
 */
#include "agent-storage/storage_error.hpp"

#include <utility>

namespace brenvia::storage {

StorageError StorageError::sqlite(int code, std::string message) {
  StorageError e;
  e.kind_ = StorageErrorKind::Sqlite;
  e.sqlite_code_ = code;
  e.text_ = std::move(message);
  return e;
}

StorageError StorageError::invalid_field(std::string_view field) {
  StorageError e;
  e.kind_ = StorageErrorKind::InvalidField;
  e.text_ = std::string(field);
  return e;
}

StorageError StorageError::event_payload_conflict() {
  StorageError e;
  e.kind_ = StorageErrorKind::EventPayloadConflict;
  return e;
}

StorageError StorageError::product_bundle_pending() {
  StorageError e;
  e.kind_ = StorageErrorKind::ProductBundlePending;
  return e;
}

StorageError StorageError::unsupported_schema_version(std::int64_t version) {
  StorageError e;
  e.kind_ = StorageErrorKind::UnsupportedSchemaVersion;
  e.version_ = version;
  return e;
}

StorageError StorageError::lock_poisoned() {
  StorageError e;
  e.kind_ = StorageErrorKind::LockPoisoned;
  return e;
}

StorageError StorageError::data_directory(std::string reason) {
  StorageError e;
  e.kind_ = StorageErrorKind::DataDirectory;
  e.text_ = std::move(reason);
  return e;
}

StorageError StorageError::service_folder(std::string text) {
  StorageError e;
  e.kind_ = StorageErrorKind::ServiceFolder;
  e.text_ = std::move(text);
  return e;
}

// Each kind reads only the field its constructor filled; ServiceFolder text is shown as given,
// with no prefix.
std::string StorageError::display() const {
  switch (kind_) {
    case StorageErrorKind::Sqlite:
      return "local storage error: " + text_;
    case StorageErrorKind::InvalidField:
      return "invalid local storage field: " + text_;
    case StorageErrorKind::EventPayloadConflict:
      return "queue event ID already has a different payload";
    case StorageErrorKind::ProductBundlePending:
      return "a product bundle for this source code is still pending";
    case StorageErrorKind::UnsupportedSchemaVersion:
      return "unsupported local storage schema version: " + std::to_string(version_);
    case StorageErrorKind::LockPoisoned:
      return "local storage lock is poisoned";
    case StorageErrorKind::DataDirectory:
      return "create private data directory: " + text_;
    case StorageErrorKind::ServiceFolder:
      return text_;
  }
  // Reached only for a kind value outside the listed enumerators, which falls back on the generic
  // SQLite wording.
  return "local storage error: " + text_;
}

// Carries only the code, with no message from any particular error.
AgentError local_configuration_failed() { return AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED); }

// Every storage error maps to the same code, and only the message from display() tells them apart,
// for example "unsupported local storage schema version: 7".
AgentError storage_agent_error(const StorageError& error) {
  return AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, error.display());
}

}  // namespace brenvia::storage
