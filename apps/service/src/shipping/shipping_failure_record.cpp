/*
 * Builds the shipping-failure records that automatic-run parcels leave in the outbox, and keeps
 * the per-run memory that stops a repeating failure from being stored twice.
 * record_shipping_failure first picks the error code and asks RecordedFailures whether the failure
 * is already known. It then opens the store and derives a fresh event id from the run identity,
 * the process id, the wall time and a process-wide counter. Last, it inserts the row unless an
 * identical unsent one is pending. Open and write failures become LOCAL_CONFIGURATION_FAILED;
 * every other path hands back the step's own error unchanged.
 */
#include "shipping/shipping_failure_record.hpp"

#include "agent-core/crypto.hpp"
#include "agent-platform/process.hpp"
#include "agent-storage/shipping_failure_outbox.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace brenvia::service {
namespace {

// Two records made in the same nanosecond still differ here.
std::atomic<std::uint64_t> failure_counter{1};

// Appends the low `bytes` bytes of `value`, most significant first, and drops any higher bytes.
// For example, 0x01020304 with bytes 4 appends 01 02 03 04.
void append_big_endian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(static_cast<std::uint8_t>(value >> (8 * i))));
}

}  // namespace

// A linear scan over at most kMostRecordedFailures entries. All four fields must match, so the
// same parcel failing at another stage or with another code counts as a new failure.
bool RecordedFailures::holds(std::string_view shipment_unique_id, std::string_view parcel_unique_id,
                             ShippingClientFailureStageV1 stage, std::string_view error_code) const {
  return std::any_of(failures_.begin(), failures_.end(), [&](const Failure& f) {
    return f.stage == stage && f.shipment_unique_id == shipment_unique_id &&
           f.parcel_unique_id == parcel_unique_id && f.error_code == error_code;
  });
}

void RecordedFailures::remember(std::string_view shipment_unique_id, std::string_view parcel_unique_id,
                                ShippingClientFailureStageV1 stage, std::string_view error_code) {
  // Checking first keeps the deque free of repeats, so a duplicate never evicts an older distinct
  // entry.
  if (holds(shipment_unique_id, parcel_unique_id, stage, error_code)) return;
  // Evicting before the push keeps the size at most kMostRecordedFailures. A failure evicted here
  // can be recorded again if it recurs.
  if (failures_.size() >= kMostRecordedFailures) failures_.pop_front();
  failures_.push_back(
      {std::string(shipment_unique_id), std::string(parcel_unique_id), stage, std::string(error_code)});
}

std::string_view shipping_failure_stage_code(ShippingClientFailureStageV1 stage) noexcept {
  switch (stage) {
    case ShippingClientFailureStageV1::LABEL_DOWNLOAD: return "LABEL_DOWNLOAD_FAILED";
    case ShippingClientFailureStageV1::PRINT_CONFIGURATION: return "PRINT_CONFIGURATION_INVALID";
    case ShippingClientFailureStageV1::PDF_RENDER: return "LABEL_RENDER_FAILED";
    case ShippingClientFailureStageV1::RASTERIZE: return "LABEL_RASTERIZE_FAILED";
    case ShippingClientFailureStageV1::PAGE_VALIDATION: return "LABEL_DIMENSIONS_INVALID";
  }
  // Reached only for a value outside the five enumerators. This keeps the function noexcept and
  // always returning some code.
  return "LABEL_RENDER_FAILED";
}

std::string shipping_failure_event_id(const AutomationFailureRef& ref, std::string_view shipment_unique_id,
                                      std::string_view parcel_unique_id, ShippingClientFailureStageV1 stage,
                                      std::uint32_t process_id, std::chrono::system_clock::time_point now,
                                      std::uint64_t counter) {
  // Each text is followed by a zero byte so neighbouring fields cannot run together: ("ab","c")
  // and ("a","bc") hash differently.
  std::string input;
  for (std::string_view text : {std::string_view(ref.device_id), std::string_view(ref.run_id),
                                std::string_view(ref.bridge_session_id), shipment_unique_id, parcel_unique_id,
                                shipping_failure_stage_code(stage)}) {
    input.append(text);
    input.push_back('\0');
  }
  append_big_endian(input, process_id, 4);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // 16 bytes: a signed 64-bit count never reaches the upper eight.
  append_big_endian(input, 0, 8);
  // The nanosecond count is signed, and a time before 1970 gives a negative count, which is
  // written as 0.
  append_big_endian(input, nanoseconds > 0 ? static_cast<std::uint64_t>(nanoseconds) : 0, 8);
  append_big_endian(input, counter, 8);
  auto digest = sha256_hex(std::string_view(input));
  // An empty id means hashing failed; the caller treats it as a store that cannot write.
  return digest ? std::move(*digest) : std::string();
}

AgentError record_shipping_failure(const StoreAccess& store, const AutomationFailureRef& ref,
                                   std::string_view shipment_unique_id, std::string_view parcel_unique_id,
                                   ShippingClientFailureStageV1 stage, AgentError step_error,
                                   RecordedFailures* recorded) {
  // LABEL_TEXT_OVERFLOW refines only PDF_RENDER. RASTERIZE failing with LABEL_TEXT_OVERFLOW, for
  // example, still yields LABEL_RASTERIZE_FAILED.
  const std::string_view error_code = stage == ShippingClientFailureStageV1::PDF_RENDER &&
                                              step_error.code == AgentErrorCode::LABEL_TEXT_OVERFLOW
                                          ? std::string_view("LABEL_TEXT_OVERFLOW")
                                          : shipping_failure_stage_code(stage);
  // Checked before the store is opened, so a known repeat costs no store access and looks to the
  // caller like a stored failure.
  if (recorded != nullptr && recorded->holds(shipment_unique_id, parcel_unique_id, stage, error_code)) {
    return step_error;
  }
  const AgentError not_stored = AgentError::of(AgentErrorCode::LOCAL_CONFIGURATION_FAILED);
  // An empty StoreAccess is treated like a store that could not be opened.
  auto opened = store ? store() : Result<storage::LocalStore*, AgentError>(fail(not_stored));
  if (!opened) return not_stored;

  ShippingClientFailureRequestV1 record;
  record.event_id = shipping_failure_event_id(
      ref, shipment_unique_id, parcel_unique_id, stage, static_cast<std::uint32_t>(platform::current_process_id()),
      std::chrono::system_clock::now(), failure_counter.fetch_add(1, std::memory_order_relaxed));
  if (record.event_id.empty()) return not_stored;
  record.run_id = ref.run_id;
  record.bridge_session_id = ref.bridge_session_id;
  record.parcel_unique_id = std::string(parcel_unique_id);
  record.stage = stage;
  record.error_code = std::string(error_code);
  auto stored = storage::insert_shipping_failure_unless_pending(**opened, ref.device_id, shipment_unique_id, record);
  if (stored) {
    // The failure is remembered only after a successful insert, so a failed write is tried again
    // on the step's next failure.
    if (recorded != nullptr) recorded->remember(shipment_unique_id, parcel_unique_id, stage, error_code);
    return step_error;
  }
  // A record refused for its fields (ids the outbox cannot carry) would be refused on every retry: the step's own
  // error lets the run go on as after any other failure. Only a store that could not write is worth a retry.
  if (!stored.error().is(storage::StorageErrorKind::InvalidField)) return not_stored;
  return step_error;
}

}  // namespace brenvia::service
