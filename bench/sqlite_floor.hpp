// The raw SQLite floor of a store queue, for benchmarks that set the store's part of a sync beside it: a fresh
// store file (made by the store, so its schema, indexes, journal and synchronous settings are the store's), the
// rows a measured run queued copied into it with plain INSERTs and then marked acknowledged by row id with
// plain UPDATEs, both in transactions of 1,000 rows (the UPDATEs' transaction size can be chosen). Only the transactions are timed, never the reading of the
// rows out of the measured run's file. Runs in a forked child, so its peak memory is its own.
#pragma once

#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent-storage/local_store.hpp"
#include "forked_figures.hpp"

namespace brenvia::bench {

struct SqliteFloor {
  double insert = 0, update = 0;
  unsigned rows = 0, commits = 0;
  long peak_kib = 0;
  int status = 0;
  double seconds() const { return insert + update; }
  double commits_per_thousand() const { return rows > 0 ? commits * 1000.0 / rows : 0.0; }
};

// Which rows to copy and how: `read` takes the last copied id as ?1 and gives the row id first, then the
// columns that `insert` binds as ?1..?n in that order; `update` takes a row id as ?1.
struct QueueCopy {
  std::string read;
  std::string insert;
  std::string update;
  std::vector<int> integer_columns;  // of the inserted columns, 0-based: bound as integers
  std::size_t update_rows_per_commit = 1000;  // rows acknowledged per transaction
};

inline SqliteFloor sqlite_floor(const std::string& from_store, const std::string& floor_store, const QueueCopy& copy) {
  using Clock = std::chrono::steady_clock;
  const auto since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  return forked_figures(SqliteFloor{}, [&](SqliteFloor& f) {
    if (!storage::LocalStore::open(floor_store)) {
      f.status = 2;
      return;
    }
    sqlite3* source = nullptr;
    sqlite3* target = nullptr;
    sqlite3_stmt* read = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* update = nullptr;
    const auto exec = [&](const char* sql) { return sqlite3_exec(target, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
    bool good = sqlite3_open_v2(from_store.c_str(), &source, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                sqlite3_open_v2(floor_store.c_str(), &target, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                exec("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; "
                     "PRAGMA cache_size = -32768") &&
                sqlite3_prepare_v2(source, copy.read.c_str(), -1, &read, nullptr) == SQLITE_OK &&
                sqlite3_prepare_v2(target, copy.insert.c_str(), -1, &insert, nullptr) == SQLITE_OK &&
                sqlite3_prepare_v2(target, copy.update.c_str(), -1, &update, nullptr) == SQLITE_OK;
    std::vector<sqlite3_int64> row_ids;
    sqlite3_int64 last_id = 0;
    while (good) {
      std::vector<std::vector<std::string>> chunk;
      sqlite3_bind_int64(read, 1, last_id);
      while (sqlite3_step(read) == SQLITE_ROW) {
        last_id = sqlite3_column_int64(read, 0);
        std::vector<std::string> row;
        for (int column = 1; column < sqlite3_column_count(read); ++column) {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(read, column));
          row.emplace_back(text != nullptr ? text : "");
        }
        chunk.push_back(std::move(row));
      }
      sqlite3_reset(read);
      if (chunk.empty()) break;
      const auto begun = Clock::now();
      good = exec("BEGIN IMMEDIATE");
      for (const auto& row : chunk) {
        for (int column = 0; column < static_cast<int>(row.size()); ++column) {
          bool integer = false;
          for (int c : copy.integer_columns) integer = integer || c == column;
          if (integer) {
            sqlite3_bind_int64(insert, column + 1, std::atoll(row[column].c_str()));
          } else {
            sqlite3_bind_text(insert, column + 1, row[column].data(), static_cast<int>(row[column].size()),
                              SQLITE_STATIC);
          }
        }
        good = good && sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        row_ids.push_back(sqlite3_last_insert_rowid(target));
      }
      good = good && exec("COMMIT");
      f.insert += since(begun);
      ++f.commits;
      f.rows += static_cast<unsigned>(chunk.size());
    }
    const std::size_t per_commit = std::max<std::size_t>(copy.update_rows_per_commit, 1);
    for (std::size_t start = 0; good && start < row_ids.size(); start += per_commit) {
      const auto begun = Clock::now();
      good = exec("BEGIN IMMEDIATE");
      for (std::size_t i = start; i < std::min(row_ids.size(), start + per_commit); ++i) {
        sqlite3_bind_int64(update, 1, row_ids[i]);
        good = good && sqlite3_step(update) == SQLITE_DONE;
        sqlite3_reset(update);
      }
      good = good && exec("COMMIT");
      f.update += since(begun);
      ++f.commits;
    }
    sqlite3_finalize(read);
    sqlite3_finalize(insert);
    sqlite3_finalize(update);
    sqlite3_close_v2(source);
    sqlite3_close_v2(target);
    if (!good) f.status = 3;
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    f.peak_kib = usage.ru_maxrss;
  });
}

}  // namespace brenvia::bench
