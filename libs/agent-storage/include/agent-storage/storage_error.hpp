// StorageError: the one error value of every local-store operation, with its fixed English display texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"

namespace brenvia::storage {

enum class StorageErrorKind : std::uint8_t {
  Sqlite = 0,                    // "local storage error: " + the SQLite layer's text
  InvalidField = 1,              // "invalid local storage field: " + field name
  EventPayloadConflict = 2,      // "queue event ID already has a different payload"
  ProductBundlePending = 3,      // "a product bundle for this source code is still pending"
  UnsupportedSchemaVersion = 4,  // "unsupported local storage schema version: " + version
  LockPoisoned = 5,              // "local storage lock is poisoned"
  DataDirectory = 6,             // "create private data directory: " + the system's reason
  ServiceFolder = 7,             // securing the service's data folder failed: the walk's own text
};

class [[nodiscard]] StorageError {
 public:
  StorageError() = default;  // a Sqlite error with no text; only for containers that need a default

  // A failure of the SQLite layer: `code` is the (extended) result code, `message` its text. Also used for the
  // row-plumbing failures (no row, wrong column type, integer out of range, bad UTF-8, parameter count).
  static StorageError sqlite(int code, std::string message);
  // `field` is a fixed name such as "source_id"; never a value.
  static StorageError invalid_field(std::string_view field);
  static StorageError event_payload_conflict();
  static StorageError product_bundle_pending();
  static StorageError unsupported_schema_version(std::int64_t version);
  static StorageError lock_poisoned();
  // The store's data directory could not be made; `reason` is the system's text.
  static StorageError data_directory(std::string reason);
  // The service's data folder could not be secured; `text` is the whole display text.
  static StorageError service_folder(std::string text);

  StorageErrorKind kind() const noexcept { return kind_; }
  bool is(StorageErrorKind kind) const noexcept { return kind_ == kind; }
  // The field name of InvalidField, the system's reason of DataDirectory (empty otherwise).
  const std::string& field() const noexcept { return text_; }
  // The SQLite result code of Sqlite (0 otherwise).
  int sqlite_code() const noexcept { return sqlite_code_; }
  // The stored version of UnsupportedSchemaVersion (0 otherwise).
  std::int64_t schema_version() const noexcept { return version_; }

  // The display text of the variant.
  std::string display() const;

  friend bool operator==(const StorageError&, const StorageError&) = default;

 private:
  StorageErrorKind kind_ = StorageErrorKind::Sqlite;
  int sqlite_code_ = 0;
  std::int64_t version_ = 0;
  std::string text_;
};

template <class T>
using StorageResult = brenvia::Result<T, StorageError>;

// The error the sync's store interfaces report for every storage failure: LOCAL_CONFIGURATION_FAILED, no message.
AgentError local_configuration_failed();
// LOCAL_CONFIGURATION_FAILED carrying the display text as its message (the journal's form).
AgentError storage_agent_error(const StorageError& error);

}  // namespace brenvia::storage
