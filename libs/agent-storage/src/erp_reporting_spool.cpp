// The spool of one reporting read: its events one after the other in an unnamed temporary file, each a fixed
// head (position, round, type, the five text lengths) and then the texts. Appends gather in memory and go
// to the file in large writes; the reading goes through the file once from the start in large reads.
#include <sqlite3.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "agent-storage/erp_reporting_queue.hpp"

namespace brenvia::storage {
namespace {

// A block of one MiB. Pending bytes are handed to the writing thread once they reach it, and it is
// also the smallest read.
constexpr std::size_t kBlock = std::size_t{1} << 20;
constexpr std::size_t kTexts = 5;
// 37 bytes in all: 8 for position, 8 for round, 1 for type and 4 for each of the five text
// lengths.
constexpr std::size_t kHead = 8 + 8 + 1 + 4 * kTexts;

StorageError file_failed(const platform::PlatformError& error) {
  return StorageError::sqlite(SQLITE_IOERR, "reporting spool: " + error.describe());
}

// Appends the value's bytes in the machine's own order, the same order take_at reads them back in.
template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof value];
  std::memcpy(bytes, &value, sizeof value);
  out.append(bytes, sizeof value);
}

// memcpy allows an unaligned read. The caller must make sure sizeof(T) bytes are readable at p,
// which is then moved past them.
template <class T>
T take_at(const char*& p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  p += sizeof value;
  return value;
}

// Where the temporary file goes: TMPDIR when it names a folder, else the system's temporary folders (the
// places SQLite picks for its own temporary files).
StorageResult<platform::FileStream> create_spool_file() {
  // TMPDIR is used only when it is an absolute path; /var/tmp and /tmp are always tried after it,
  // in that order.
  std::vector<std::string> folders;
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] == '/') folders.emplace_back(tmpdir);
  folders.emplace_back("/var/tmp");
  folders.emplace_back("/tmp");
  std::optional<platform::PlatformError> last;
  for (const std::string& folder : folders) {
    auto file = platform::FileStream::create_unnamed(folder);
    if (file) return std::move(*file);
    last = std::move(file).error();
  }
  // last is set here, since at least two folders were tried and every one failed.
  return fail(file_failed(*last));
}

}  // namespace

ErpReportingSpool::ErpReportingSpool(platform::FileStream file) noexcept : file_(std::move(file)) {}

// The writing thread leaves only once no block is waiting, so a handed-off block is still written.
// Bytes never handed off are dropped.
ErpReportingSpool::~ErpReportingSpool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (writer_.joinable()) writer_.join();
}

StorageResult<std::unique_ptr<ErpReportingSpool>> ErpReportingSpool::open() {
  auto file = create_spool_file();
  if (!file) return fail(std::move(file).error());
  std::unique_ptr<ErpReportingSpool> spool(new ErpReportingSpool(std::move(*file)));
  // A quarter of a block more than kBlock, so a block that passes kBlock by one event rarely
  // grows. The swap in hand_off keeps both capacities.
  spool->pending_.reserve(kBlock + kBlock / 4);
  spool->writing_.reserve(kBlock + kBlock / 4);
  return spool;
}

StorageResult<void> ErpReportingSpool::append(std::int64_t position, const ErpReportingEventView& event) {
  // Positions must rise strictly; the first append accepts any position.
  if (last_position_ && position <= *last_position_) return fail(StorageError::invalid_field("position"));
  const std::array<std::string_view, kTexts> texts = {event.client_id, event.event_id, event.source_primary_key,
                                                       event.source_table, event.payload};
  for (const std::string_view text : texts) {
    // Lengths are stored in 32 bits; an over-long text of any of the five kinds is reported as
    // "payload".
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) return fail(StorageError::invalid_field("payload"));
  }
  put(pending_, position);
  put(pending_, event.sync_round);
  put(pending_, static_cast<std::uint8_t>(event.event_type));
  // All five lengths come before all five texts, so a reader knows the record size from the head
  // alone.
  for (const std::string_view text : texts) put(pending_, static_cast<std::uint32_t>(text.size()));
  for (const std::string_view text : texts) pending_.append(text);
  last_position_ = position;
  ++size_;
  // Only a full block is handed off here; any smaller remainder waits for flush.
  if (pending_.size() >= kBlock) return hand_off();
  return {};
}

StorageResult<void> ErpReportingSpool::append(std::int64_t position, const ErpReportingEventInput& event) {
  return append(position, ErpReportingEventView{event.client_id, event.event_id, event.source_primary_key,
                                                event.source_table, event.payload, event.sync_round, event.event_type});
}

// Waits until the writing thread has emptied its block. A failure from an earlier write surfaces
// here, and the thread starts on the first hand-off.
StorageResult<void> ErpReportingSpool::hand_off() {
  if (pending_.empty()) return {};
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !has_block_; });
  if (write_failed_) return fail(file_failed(*write_failed_));
  writing_.swap(pending_);  // the writing thread left its block empty
  has_block_ = true;
  if (!writer_.joinable()) writer_ = std::thread([this] { write_blocks(); });
  lock.unlock();
  changed_.notify_all();
  return {};
}

// After handing off the remainder, it waits until the writing thread has written it, so the file
// then holds every appended event.
StorageResult<void> ErpReportingSpool::flush() {
  if (auto handed = hand_off(); !handed) return handed;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return !has_block_; });
  if (write_failed_) return fail(file_failed(*write_failed_));
  return {};
}

// The mutex is released during the write, so appends can fill pending_ at the same time.
void ErpReportingSpool::write_blocks() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return has_block_ || stopping_; });
    if (!has_block_) return;
    // After a failed write the file misses a block: the rest are dropped, and the appender hears of it.
    if (!write_failed_) {
      lock.unlock();
      auto written = file_.write_all(std::span(reinterpret_cast<const std::uint8_t*>(writing_.data()), writing_.size()));
      lock.lock();
      if (!written) write_failed_ = std::move(written).error();
    }
    writing_.clear();
    has_block_ = false;
    changed_.notify_all();
  }
}

// Flushes and rewinds, then decodes exactly size_ records and hands each to take; the first
// failure from take stops the read.
StorageResult<void> ErpReportingSpool::read_in_order(
    const std::function<StorageResult<void>(std::int64_t position, ErpReportingEventInput&& event)>& take) {
  if (auto flushed = flush(); !flushed) return flushed;
  if (auto rewound = file_.rewind(); !rewound) return fail(file_failed(rewound.error()));
  std::string window;
  std::size_t at = 0;
  // Makes `count` bytes readable at `at`; false when the file ends first.
  auto have = [&](std::size_t count) -> StorageResult<bool> {
    // Consumed bytes are dropped and the window grows by at least one block. For example, needing
    // 37 bytes with 10 held reads up to 1 MiB more.
    while (window.size() - at < count) {
      window.erase(0, at);
      at = 0;
      const std::size_t held = window.size();
      window.resize(held + std::max(kBlock, count - held));
      auto got = file_.read_some(std::span(reinterpret_cast<std::uint8_t*>(window.data()) + held, window.size() - held));
      if (!got) return fail(file_failed(got.error()));
      window.resize(held + *got);
      // The file ended before count bytes were available.
      if (*got == 0) return false;
    }
    return true;
  };
  for (std::uint64_t n = 0; n < size_; ++n) {
    auto head = have(kHead);
    if (!head) return fail(std::move(head).error());
    // Fewer records in the file than were appended means the file is cut short.
    if (!*head) return fail(StorageError::invalid_field("reporting_event"));
    const char* p = window.data() + at;
    const auto position = take_at<std::int64_t>(p);
    ErpReportingEventInput event;
    event.sync_round = take_at<std::int64_t>(p);
    const auto type = take_at<std::uint8_t>(p);
    // Only the four type values 0 to 3 are accepted.
    if (type > 3) return fail(StorageError::invalid_field("event_type"));
    event.event_type = static_cast<ErpReportingEventType>(type);
    std::array<std::uint32_t, kTexts> lengths{};
    std::size_t total = 0;
    for (std::uint32_t& length : lengths) {
      length = take_at<std::uint32_t>(p);
      total += length;
    }
    auto body = have(kHead + total);
    if (!body) return fail(std::move(body).error());
    if (!*body) return fail(StorageError::invalid_field("reporting_event"));
    // p is set again because have may have moved or reallocated the window.
    p = window.data() + at + kHead;
    const std::array<std::string*, kTexts> texts = {&event.client_id, &event.event_id, &event.source_primary_key,
                                                    &event.source_table, &event.payload};
    for (std::size_t i = 0; i < kTexts; ++i) {
      texts[i]->assign(p, lengths[i]);
      p += lengths[i];
    }
    // Steps past the whole record: for example, a head of 37 bytes plus texts of 100 bytes moves
    // at by 137.
    at += kHead + total;
    if (auto taken = take(position, std::move(event)); !taken) return taken;
  }
  return {};
}

}  // namespace brenvia::storage
