// Writes to the upload baseline and the refusals inside a caller's transaction, shared by the operations that
// settle answered uploads together with their queue rows.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent-storage/sql.hpp"
#include "agent-storage/upload_baseline.hpp"

namespace brenvia::storage::detail {

// What every written row must be: a known object type, a goods-code key, a 64-character hex hash, a time not
// below 0; InvalidField naming the first failing part.
StorageResult<void> check_baseline_entries(std::span<const UploadBaselineEntry> entries);

// Statements prepared on first use and reused for every row of the transaction. Whether a source and type has
// any refusal is asked once per transaction (and asked again after this writes one): with none, confirming or
// forgetting a key runs no refusal delete.
class BaselineWrites {
 public:
  explicit BaselineWrites(Connection& db) : db_(db) {}
  // Each entry confirmed: written as the key's baseline, the key's refusal forgotten.
  StorageResult<void> upsert(std::string_view source_id, std::span<const UploadBaselineEntry> entries);
  // The key's baseline and refusal deleted.
  StorageResult<void> forget(std::string_view source_id, std::string_view object_type, std::string_view key);
  // Refused for good: the key loses its baseline and remembers the refused content's hash.
  StorageResult<void> refuse(std::string_view source_id, const UploadBaselineEntry& entry);

 private:
  StorageResult<Statement*> statement(std::size_t index);
  StorageResult<bool> may_have_refusal(std::string_view source_id, std::string_view object_type);
  StorageResult<void> forget_refusal(std::string_view source_id, std::string_view object_type, std::string_view key);

  struct KnownRefusals {
    std::string source_id, object_type;
    bool any = false;
  };
  Connection& db_;
  std::array<std::optional<Statement>, 5> statements_;
  std::vector<KnownRefusals> known_refusals_;
};

}  // namespace brenvia::storage::detail
