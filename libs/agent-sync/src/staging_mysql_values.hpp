// The MySQL form of staging values: one MYSQL_BIND per value, typed by the value's kind, shared by the
// batch write and the staging queries.
#pragma once

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "staging_contract.hpp"

namespace brenvia::sync::staging {

// The bound form of a statement's values; the buffers stay put while the statement runs.
struct BoundValues {
  std::vector<MYSQL_BIND> binds;
  std::vector<MYSQL_TIME> times;
  std::vector<unsigned long> lengths;
  std::vector<std::int64_t> integers;

  explicit BoundValues(std::size_t count) : binds(count), times(count), lengths(count), integers(count) {
    for (auto& bind : binds) std::memset(&bind, 0, sizeof bind);
    for (auto& time : times) std::memset(&time, 0, sizeof time);
  }

  void bind_text(std::size_t i, const std::string& text) {
    lengths[i] = text.size();
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = const_cast<char*>(text.data());
    binds[i].buffer_length = text.size();
    binds[i].length = &lengths[i];
  }

  void bind(std::size_t i, const StagingValue& value) {
    using Kind = StagingValue::Kind;
    MYSQL_BIND& bind = binds[i];
    if (value.is_null()) {
      bind.buffer_type = MYSQL_TYPE_NULL;
      return;
    }
    switch (value.kind) {
      case Kind::Text:
      case Kind::Decimal:
        bind_text(i, *value.text);
        return;
      case Kind::Integer:
        integers[i] = *value.integer;
        bind.buffer_type = MYSQL_TYPE_LONGLONG;
        bind.buffer = &integers[i];
        return;
      case Kind::Date:
        set_date(times[i], *value.date);
        times[i].time_type = MYSQL_TIMESTAMP_DATE;
        bind.buffer_type = MYSQL_TYPE_DATE;
        bind.buffer = &times[i];
        return;
      case Kind::DateTime: {
        // Whole seconds: the sub-second part is never sent.
        const auto moment = std::chrono::floor<std::chrono::seconds>(*value.date_time);
        const auto day = std::chrono::floor<std::chrono::days>(moment);
        set_date(times[i], std::chrono::year_month_day(day));
        const std::chrono::hh_mm_ss clock(moment - day);
        times[i].hour = static_cast<unsigned>(clock.hours().count());
        times[i].minute = static_cast<unsigned>(clock.minutes().count());
        times[i].second = static_cast<unsigned>(clock.seconds().count());
        times[i].time_type = MYSQL_TIMESTAMP_DATETIME;
        bind.buffer_type = MYSQL_TYPE_DATETIME;
        bind.buffer = &times[i];
        return;
      }
    }
  }

  static void set_date(MYSQL_TIME& time, std::chrono::year_month_day date) {
    time.year = static_cast<unsigned>(static_cast<int>(date.year()));
    time.month = static_cast<unsigned>(date.month());
    time.day = static_cast<unsigned>(date.day());
  }

  // All values bound in order; the values must outlive the statement's run.
  static BoundValues of(std::span<const StagingValue> values) {
    BoundValues bound(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) bound.bind(i, values[i]);
    return bound;
  }
};

}  // namespace brenvia::sync::staging
