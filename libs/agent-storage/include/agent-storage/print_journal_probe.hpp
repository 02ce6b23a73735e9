// The installer's look into the service's print-attempt journal: a connection of its own, read-only and
// never creating the file, that reads only the phase column while the service may hold the store open
// (the store runs in write-ahead-log mode, so the read does not wait for the service's writes).
#pragma once

#include <chrono>
#include <filesystem>

#include "agent-storage/storage_error.hpp"

namespace brenvia::storage {

// Whether any attempt is in a phase other than COMPLETED, ABORTED and RESULT_UNKNOWN. Any failure to
// open, query or read (a missing table, a file locked beyond `busy_timeout`) is the SQLite error.
StorageResult<bool> has_unfinished_print_attempts(const std::filesystem::path& store_file,
                                                  std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));

}  // namespace brenvia::storage
