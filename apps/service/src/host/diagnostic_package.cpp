/*
 * Builds and uploads a diagnostic package for one command. run_generate_diagnostic_package_command
 * checks readiness, ids and capabilities and reads the token. It then calls
 * build_diagnostic_package, which pages the last 86,400 s of events out of the local store,
 * refuses the package if any detail trips the redaction check, serializes the events, writes
 * environment and manifest JSON with SHA-256 digests, and packs all three into a stored ZIP
 * through write_stored_zip. A built package is uploaded and the cloud's confirmation is checked
 * against the local digest; a build failure is reported by its code instead. Event texts are wiped
 * on every exit from the build, and the token and archive are cleared right after upload.
 */
#include "host/diagnostic_package.hpp"

#include "agent-cloud/machine_agent_diagnostics.hpp"
#include "agent-core/build_config.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/time.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace brenvia::service {
namespace {

using storage::DiagnosticEventFilter;
using storage::StorageErrorKind;
using Failure = DiagnosticPackageFailureCode;

// Largest value a 4-byte ZIP size or offset field can hold; no ZIP64 records are written to go
// past it.
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint16_t kZipVersion = 20;
// General-purpose bit 11, which marks entry names as UTF-8.
constexpr std::uint16_t kZipUtf8Names = 0x0800;
// A DOS date packs (year-1980)<<9 | month<<5 | day, so 1980-01-01 is 0 + 32 + 1 = 33.
constexpr std::uint16_t kZipDate19800101 = 33;
// Fixed parts of the local header, central directory header and end-of-central-directory record,
// not counting any name.
constexpr std::size_t kLocalHeaderBytes = 30;
constexpr std::size_t kCentralHeaderBytes = 46;
constexpr std::size_t kEndRecordBytes = 22;

// Accepts 1 to kMaxDiagnosticCommandIdBytes ASCII letters or digits; a '-' or any non-ASCII byte
// refuses the command.
bool is_alphanumeric_command_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxDiagnosticCommandIdBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

bool is_package_correlation_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > kMaxPackageCorrelationBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

// Appends the low `bytes` bytes of value, least significant first; higher bits are dropped, so
// callers must check that the value fits. For example, 0x1234 with 2 bytes appends 34 12.
template <class Out>
void put_le(Out& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t zip_crc32(std::span<const std::uint8_t> data) {
  // crc32_z with a null buffer returns zlib's initial CRC, which the next call extends over the
  // whole entry.
  uLong crc = crc32_z(0L, Z_NULL, 0);
  crc = crc32_z(crc, data.data(), data.size());
  return static_cast<std::uint32_t>(crc);
}

// Wipes the events however the build ends.
class EventsWipe {
 public:
  explicit EventsWipe(std::vector<DiagnosticEventV1>& events) noexcept : events_(events) {}
  // Runs at every return from build_diagnostic_package, success or failure, so the queried event
  // texts do not outlive the build.
  ~EventsWipe() { zeroize_package_events(events_); }
  EventsWipe(const EventsWipe&) = delete;
  EventsWipe& operator=(const EventsWipe&) = delete;

 private:
  std::vector<DiagnosticEventV1>& events_;
};

// The finished text; none when the writer failed.
std::optional<std::string> text_of(json::Writer&& writer) {
  auto text = std::move(writer).finish();
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Holds fixed facts only; its digest goes into the manifest, so it must be built before
// manifest_json.
std::optional<std::string> environment_json() {
  json::Writer w;
  w.begin_object();
  w.key("serviceVersion");
  w.write_string(build::kProductVersion);
  w.key("os");
  w.write_string("Windows");
  w.key("architecture");
  w.write_string("x86_64");
  w.key("diagnosticSource");
  w.write_string("SERVICE_SQLITE");
  w.end_object();
  return text_of(std::move(w));
}

// Inputs of the manifest; the two digests are hex SHA-256 of the exact bytes stored as
// diagnostics.json and environment.json.
struct ManifestFacts {
  std::string_view command_id;
  std::string_view bridge_session_id;
  std::chrono::system_clock::time_point now;
  std::uint64_t event_count = 0;
  bool truncated = false;
  std::string diagnostics_sha256;
  std::string environment_sha256;
};

std::optional<std::string> manifest_json(const ManifestFacts& facts) {
  // One timestamp serves both generatedAt and toAt, and fromAt is 86,400 s before it, from the
  // same now that build_diagnostic_package queried with.
  const std::string now_text = format_rfc3339_utc_or_epoch(facts.now);
  json::Writer w;
  w.begin_object();
  w.key("schemaVersion");
  w.write_u64(1);
  w.key("commandId");
  w.write_string(facts.command_id);
  w.key("bridgeSessionId");
  w.write_string(facts.bridge_session_id);
  w.key("generatedAt");
  w.write_string(now_text);
  w.key("fromAt");
  w.write_string(format_rfc3339_utc_or_epoch(facts.now - std::chrono::seconds(kPackageWindowSeconds)));
  w.key("toAt");
  w.write_string(now_text);
  w.key("eventCount");
  w.write_u64(facts.event_count);
  w.key("truncated");
  w.write_bool(facts.truncated);
  w.key("files");
  w.begin_object();
  w.key("diagnostics.json");
  w.write_string(facts.diagnostics_sha256);
  w.key("environment.json");
  w.write_string(facts.environment_sha256);
  w.end_object();
  w.end_object();
  return text_of(std::move(w));
}

// Only an invalid-field storage error counts as a build failure; every other storage error reads
// as storage unavailable.
Failure query_failure(const storage::StorageError& error) {
  return error.is(StorageErrorKind::InvalidField) ? Failure::DIAGNOSTIC_PACKAGE_BUILD_FAILED
                                                  : Failure::DIAGNOSTIC_STORAGE_UNAVAILABLE;
}

}  // namespace

MachineControlRpcResultV1 run_generate_diagnostic_package_command(const DiagnosticCommandDependencies& dependencies,
                                                                  std::string_view bridge_session_id,
                                                                  std::string_view command_id) {
  // Each of these checks answers AUTHORIZATION_REJECTED before the token is read or the cloud is
  // contacted.
  if (!dependencies.flags.ready.load(std::memory_order_acquire) || !is_bridge_session_id(bridge_session_id) ||
      !is_alphanumeric_command_id(command_id)) {
    return make_error_result("AUTHORIZATION_REJECTED");
  }
  if (!has_any_capability(dependencies.flags)) return make_error_result("AUTHORIZATION_REJECTED");
  // A missing token gives CONFIGURATION_MISSING and one that is not valid UTF-8 gives
  // AUTHORIZATION_REJECTED, before any package is built.
  auto token = read_device_token(dependencies.token_path);
  if (!token) return make_error_result(agent_error_code_text(token.error()));

  // The clock is read once, so the event window and the manifest stamps agree.
  auto package = build_diagnostic_package(dependencies.store, bridge_session_id, command_id, dependencies.clock());
  if (package) {
    const auto bytes = std::as_const(*package).bytes();
    // Digest of the exact uploaded bytes, taken before the upload so that the sha256 the cloud
    // echoes can be compared.
    auto digest = sha256_hex(bytes);
    if (!digest) {
      token->clear();
      package->clear();
      return make_agent_error_result(crypto_agent_error(digest.error()));
    }
    auto accepted =
        cloud::CloudDiagnostics(dependencies.endpoint).upload_diagnostic_package(token->view(), command_id, bytes);
    // Both buffers are cleared whatever the upload returned, before its answer is judged.
    token->clear();
    package->clear();
    if (!accepted) return make_agent_error_result(accepted.error());
    // Confirmation needs the echoed command id, status APPLIED, a reported size within 5 MiB and
    // the same digest; any mismatch becomes INVALID_SERVER_RESPONSE.
    const bool confirmed = accepted->command_id == command_id && accepted->status == DeviceCommandStatus::APPLIED &&
                           accepted->size_bytes <= kMaxDiagnosticPackageBytes && accepted->sha256 == *digest;
    if (!confirmed) return make_error_result("INVALID_SERVER_RESPONSE");
    return MachineControlRpcResultV1::diagnostic_package_uploaded();
  }

  // The build failed, so its failure code is reported instead, and the cloud must answer REJECTED
  // for this same command.
  const cloud::DiagnosticPackageFailureReport report{std::string(bridge_session_id), package.error()};
  auto accepted = cloud::CloudDiagnostics(dependencies.endpoint)
                      .report_diagnostic_package_failure(token->view(), command_id, report);
  token->clear();
  if (!accepted) return make_agent_error_result(accepted.error());
  if (accepted->command_id != command_id || accepted->status != DeviceCommandStatus::REJECTED) {
    return make_error_result("INVALID_SERVER_RESPONSE");
  }
  return MachineControlRpcResultV1::diagnostic_package_rejected();
}

Result<SecretBuffer, DiagnosticPackageFailureCode> build_diagnostic_package(
    const StoreAccess& store, std::string_view bridge_session_id,
    std::string_view command_id, std::chrono::system_clock::time_point now) {
  // Cut to whole seconds; for example, now at 1,000,000.7 s after the epoch gives to_unix
  // 1,000,000 and from_unix 913,600.
  const std::int64_t to_unix = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  DiagnosticEventFilter filter;
  filter.from_unix = to_unix - kPackageWindowSeconds;
  filter.to_unix = to_unix;

  // The store is opened once and used for every page.
  auto opened = store();
  if (!opened) return fail(Failure::DIAGNOSTIC_STORAGE_UNAVAILABLE);
  storage::LocalStore& local = **opened;

  std::vector<DiagnosticEventV1> events;
  EventsWipe wipe(events);
  // Page 1 also returns the total number of matching rows, which decides how many pages to fetch.
  auto first = storage::query_diagnostic_events(local, filter, 1, kPackagePageSize);
  if (!first) return fail(query_failure(first.error()));
  const std::uint64_t total = first->total;
  for (const auto& row : first->rows) events.push_back(package_event_from_row(row));
  // For example, a total of 120 gives a limit of 120 and pages 1 to 3 (50, 50, 20); a total of
  // 9,000 gives a limit of 5,000 and stops after page 100.
  const std::uint64_t limit = std::min<std::uint64_t>(total, kMaxPackageEvents);
  for (std::uint32_t page = 2; events.size() < limit; ++page) {
    // Each page is a query of its own: rows recorded meanwhile may shift the pages.
    auto next = storage::query_diagnostic_events(local, filter, page, kPackagePageSize);
    if (!next) return fail(query_failure(next.error()));
    // An empty page ends the loop even below the limit, for example when rows disappeared between
    // queries.
    if (next->rows.empty()) break;
    for (const auto& row : next->rows) events.push_back(package_event_from_row(row));
  }
  // Measured before trimming, against page 1's total: 5,000 of 9,000 is truncated, 120 of 120 is
  // not.
  const bool truncated = events.size() < total;
  // A surplus arises only when pages shifted and the last page overshot; those events are moved
  // out and wiped before the vector is cut to 5,000.
  if (events.size() > kMaxPackageEvents) {
    std::vector<DiagnosticEventV1> dropped(std::make_move_iterator(events.begin() + kMaxPackageEvents),
                                           std::make_move_iterator(events.end()));
    zeroize_package_events(dropped);
    events.resize(kMaxPackageEvents);
  }

  // One flagged detail fails the whole package, so nothing is sent in part.
  for (const auto& event : events) {
    if (event.detail && detail_fails_redaction_check(*event.detail)) {
      return fail(Failure::DIAGNOSTIC_PACKAGE_REDACTION_FAILED);
    }
  }

  json::Writer events_writer;
  write_diagnostic_events_array(events, events_writer);
  auto written = text_of(std::move(events_writer));
  if (!written) return fail(Failure::DIAGNOSTIC_PACKAGE_BUILD_FAILED);
  std::string diagnostics = std::move(*written);
  // A failure in the environment JSON, either digest or the manifest ends in the same build
  // failure below.
  const auto environment_text = environment_json();
  std::optional<std::string> manifest_text;
  if (environment_text) {
    auto diagnostics_digest = sha256_hex(diagnostics);
    auto environment_digest = sha256_hex(*environment_text);
    if (diagnostics_digest && environment_digest) {
      const ManifestFacts facts{command_id, bridge_session_id, now, events.size(), truncated,
                                std::move(*diagnostics_digest), std::move(*environment_digest)};
      manifest_text = manifest_json(facts);
    }
  }
  // diagnostics holds the event texts, so it is wiped before failing.
  if (!manifest_text) {
    zeroize_secret_text(diagnostics);
    return fail(Failure::DIAGNOSTIC_PACKAGE_BUILD_FAILED);
  }
  const std::string& environment = *environment_text;
  const std::string& manifest = *manifest_text;

  // The manifest comes first; names and data are views, so the three strings must stay alive until
  // write_stored_zip returns.
  const std::array<ZipEntry, 3> entries = {ZipEntry{"manifest.json", bytes_of(manifest)},
                                           ZipEntry{"diagnostics.json", bytes_of(diagnostics)},
                                           ZipEntry{"environment.json", bytes_of(environment)}};
  auto archive = write_stored_zip(entries);
  // Wiped once copied into the archive, whether or not the archive was made.
  zeroize_secret_text(diagnostics);
  if (!archive) return fail(Failure::DIAGNOSTIC_PACKAGE_BUILD_FAILED);
  // The limit applies to the whole archive, headers included; an oversize archive is cleared and
  // reported as TOO_LARGE.
  if (archive->size() > kMaxDiagnosticPackageBytes) {
    archive->clear();
    return fail(Failure::DIAGNOSTIC_PACKAGE_TOO_LARGE);
  }
  return std::move(*archive);
}

DiagnosticEventV1 package_event_from_row(const storage::DiagnosticEventRow& row) {
  DiagnosticEventV1 event = query_event_from_row(row);
  // query_event_from_row cuts the correlation id to 128 bytes; that cut copy is wiped and dropped,
  // and the row's own id is taken back only if it passes whole.
  zeroize_optional_text(event.correlation_id);
  if (row.correlation_id && is_package_correlation_id(*row.correlation_id)) event.correlation_id = *row.correlation_id;
  return event;
}

bool detail_fails_redaction_check(std::string_view detail) {
  // Lowers ASCII letters only, so the matches below ignore ASCII case; every other byte passes
  // unchanged.
  std::string lower(detail);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  const auto has = [&lower](std::string_view needle) { return lower.find(needle) != std::string::npos; };
  // For example, 'SELECT a FROM t' lowers to 'select a from t', which holds both 'select ' and '
  // from ', so it fails.
  bool fails = has("bearer ") || has("@") || (has("select ") && has(" from ")) || has("insert into ") ||
               has("delete from ");
  // A digit run needs 11 bytes, so shorter text skips the scan; the scan looks for a '1', then a
  // digit 3 to 9, then nine more digits.
  if (!fails && lower.size() > 10) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    // i + 11 <= size keeps the whole window in range, and the loop stops at the first hit.
    for (std::size_t i = 0; !fails && i + 11 <= lower.size(); ++i) {
      if (lower[i] != '1' || lower[i + 1] < '3' || lower[i + 1] > '9') continue;
      fails = std::all_of(lower.begin() + static_cast<std::ptrdiff_t>(i) + 2,
                          lower.begin() + static_cast<std::ptrdiff_t>(i) + 11, digit);
    }
  }
  // The lowered copy holds the detail text too, so it is wiped as well.
  zeroize_secret_text(lower);
  return fails;
}

std::optional<SecretBuffer> write_stored_zip(std::span<const ZipEntry> entries) {
  // The entry count, names and 32-bit fields are all checked before any byte is written.
  if (entries.size() > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  std::uint64_t local_bytes = 0;
  std::uint64_t central_bytes = 0;
  for (const auto& entry : entries) {
    // Checking the running total before each addition ends the loop once it passes 32 bits, long
    // before the 64-bit sum could wrap.
    if (entry.name.size() > std::numeric_limits<std::uint16_t>::max() || entry.data.size() > kMax32 ||
        local_bytes > kMax32) {
      return std::nullopt;
    }
    local_bytes += kLocalHeaderBytes + entry.name.size() + entry.data.size();
    central_bytes += kCentralHeaderBytes + entry.name.size();
  }
  // local_bytes is also the central directory's offset, and every entry's header offset lies below
  // it, so this check covers every offset written.
  if (local_bytes > kMax32 || central_bytes > kMax32) return std::nullopt;

  SecretBuffer out;
  // The exact final size: all local parts, the central directory and the 22-byte end record.
  out.reserve(static_cast<std::size_t>(local_bytes + central_bytes + kEndRecordBytes));
  std::vector<std::uint8_t> central;
  central.reserve(static_cast<std::size_t>(central_bytes));
  for (const auto& entry : entries) {
    // Offset of this entry's local header, stored later in its central header.
    const std::uint64_t offset = out.size();
    const std::uint32_t crc = zip_crc32(entry.data);
    const std::uint64_t size = entry.data.size();
    const std::uint64_t name_size = entry.name.size();

    // Local file header signature, then version, flags, method 0 (stored), time and date.
    put_le(out, 0x04034b50, 4);
    put_le(out, kZipVersion, 2);
    put_le(out, kZipUtf8Names, 2);
    put_le(out, 0, 2);  // stored
    put_le(out, 0, 2);  // time 00:00:00
    put_le(out, kZipDate19800101, 2);
    put_le(out, crc, 4);
    // Stored means uncompressed, so the compressed and uncompressed sizes are equal.
    put_le(out, size, 4);
    put_le(out, size, 4);
    put_le(out, name_size, 2);
    put_le(out, 0, 2);  // no extra field
    out.append(entry.name);
    out.append(entry.data);

    // The central directory header repeats the local fields and adds the offset of the local
    // header.
    put_le(central, 0x02014b50, 4);
    put_le(central, kZipVersion, 2);  // made by
    put_le(central, kZipVersion, 2);  // needed
    put_le(central, kZipUtf8Names, 2);
    put_le(central, 0, 2);
    put_le(central, 0, 2);
    put_le(central, kZipDate19800101, 2);
    put_le(central, crc, 4);
    put_le(central, size, 4);
    put_le(central, size, 4);
    put_le(central, name_size, 2);
    put_le(central, 0, 2);  // extra field
    put_le(central, 0, 2);  // comment
    put_le(central, 0, 2);  // disk number start
    put_le(central, 0, 2);  // internal attributes
    put_le(central, 0, 4);  // external attributes
    put_le(central, offset, 4);
    central.insert(central.end(), entry.name.begin(), entry.name.end());
  }
  const std::uint64_t central_offset = out.size();
  out.append(central);
  // End-of-central-directory record; the entry counts for this disk and in total are equal because
  // there is one disk.
  put_le(out, 0x06054b50, 4);
  put_le(out, 0, 2);  // this disk
  put_le(out, 0, 2);  // disk of the central directory
  put_le(out, entries.size(), 2);
  put_le(out, entries.size(), 2);
  // The central directory's size and offset let a reader find it from the end of the archive.
  put_le(out, central.size(), 4);
  put_le(out, central_offset, 4);
  put_le(out, 0, 2);  // no comment
  return out;
}

// Overwrites the text before it is released, then makes it absent.
void zeroize_optional_text(std::optional<std::string>& text) noexcept {
  if (text) zeroize_secret_text(*text);
  text.reset();
}

// level, result and duration_ms are not text and keep their values.
void zeroize_package_events(std::vector<DiagnosticEventV1>& events) noexcept {
  for (auto& event : events) {
    zeroize_secret_text(event.event_id);
    zeroize_secret_text(event.occurred_at);
    zeroize_secret_text(event.module);
    zeroize_secret_text(event.stage);
    zeroize_optional_text(event.error_code);
    zeroize_optional_text(event.correlation_id);
    zeroize_optional_text(event.detail);
  }
}

}  // namespace brenvia::service
