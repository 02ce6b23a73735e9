// The outcome of one machine-control operation, as the executor hands it back in memory. The kind list is
// the whole union in wire order; each kind carries its body type (json::Unit for the seven without one), and
// the factories make only well-formed pairs.
//
//   auto ok = MachineControlRpcResultV1::diagnostics_uploaded();
//   auto beat = MachineControlRpcResultV1::heartbeat(std::move(reply));
//   if (auto* reply = result.body_if<MiddlewareDeviceHeartbeatOutV1>()) { ... }
//   auto refused = make_error_result("AUTHORIZATION_REJECTED");
//   auto failed = make_agent_error_result(cloud_error);   // code text, backend code, trace id
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-protocol/device_command_records.hpp"
#include "agent-protocol/device_heartbeat_records.hpp"
#include "agent-protocol/erp_source_preview_records.hpp"
#include "agent-protocol/label_pdf_preview_records.hpp"
#include "agent-protocol/print_attempt_recovery_records.hpp"
#include "agent-protocol/print_profile_records.hpp"
#include "agent-protocol/printer_records.hpp"
#include "agent-protocol/service_background_status.hpp"
#include "agent-protocol/shipping_rpc.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brenvia {

enum class MachineControlRpcResultKind : std::uint8_t {
  BACKGROUND_STATUS = 0,
  HEARTBEAT = 1,
  CLAIM = 2,
  MANUAL_SYNC_ACCEPTED = 3,
  ERP_CONNECTION_VERIFIED = 4,
  ERP_STAGING_CONNECTION_TESTED = 5,
  ERP_SOURCE_PREVIEW = 6,
  DIAGNOSTICS_UPLOADED = 7,
  DIAGNOSTIC_PACKAGE_UPLOADED = 8,
  DIAGNOSTIC_PACKAGE_REJECTED = 9,
  ACK = 10,
  PRINTER_INVENTORY_ACCEPTED = 11,
  PRINT_PROFILE_REVISION = 12,
  LABEL_PDF_PREVIEW_SOURCE_SNAPSHOT = 13,
  LABEL_PDF_PREVIEW_TRANSFER = 14,
  LABEL_PDF_PREVIEW_UPLOAD_STARTED = 15,
  LABEL_PDF_PREVIEW_CHUNK_ACCEPTED = 16,
  LABEL_PDF_PREVIEW_SOURCE_CHUNK = 17,
  LABEL_PDF_PREVIEW_LEASE = 18,
  LABEL_PDF_PREVIEW_ARTIFACT = 19,
  PRINT_ATTEMPT_RECOVERY = 20,
  PRINT_ATTEMPT_RECOVERIES = 21,
  INCOMPLETE_PRINT_ATTEMPTS = 22,
  PRINT_RECOVERY_ACCEPTED = 23,
  SHIPPING = 24,
  ERROR = 25,
};

inline constexpr std::size_t kMachineControlRpcResultKindCount = 26;

// Kind texts in index order.
std::span<const std::string_view> json_enum_texts(json::Tag<MachineControlRpcResultKind>) noexcept;
std::string_view machine_control_result_kind_text(MachineControlRpcResultKind kind) noexcept;
// The seven kinds written without a "response": 3, 4, 5, 7, 8, 9 and 23.
bool is_bodiless_result_kind(MachineControlRpcResultKind kind) noexcept;

// The body of an ERROR result. Usually the wire text of an AgentErrorCode; the executor may pass any code text.
struct AgentErrorBody {
  std::string error_code;
  std::optional<std::int32_t> backend_code;  // left out when absent
  std::optional<std::string> trace_id;       // left out when absent
  friend bool operator==(const AgentErrorBody&, const AgentErrorBody&) = default;
};

// {"error_code":…[,"backend_code":…][,"trace_id":…]}; unknown keys are skipped when read.
const json::Record<AgentErrorBody>& json_codec(json::Tag<AgentErrorBody>);

namespace detail {
using MachineControlRpcResultVariant =
    std::variant<ServiceBackgroundStatusV1, MiddlewareDeviceHeartbeatOutV1, MiddlewareDeviceCommandClaimOutV1,
                 json::Unit, json::Unit, json::Unit, ErpSourcePreviewV1, json::Unit, json::Unit, json::Unit,
                 MiddlewareDeviceCommandAckOutV1, PrinterInventoryAcceptedV1, DevicePrintProfileRevisionV1,
                 LabelPdfPreviewSourceSnapshotV1, LabelPdfPreviewTransferV1, LabelPdfPreviewUploadStartedV1,
                 LabelPdfPreviewChunkAcceptedV1, LabelPdfPreviewChunkAcceptedV1, LabelPdfPreviewLeaseV1,
                 LabelPdfPreviewArtifactV1, std::optional<PrintAttemptRecoveryRecordV1>,
                 std::vector<PrintAttemptRecoveryRecordV1>, bool, json::Unit, ShippingRpcResultV1, AgentErrorBody>;
}  // namespace detail

// A variant whose index is the kind's wire index (json::Unit for the seven kinds without a body); built only
// through the factories, so a kind always carries its own body.
class MachineControlRpcResultV1 : public detail::MachineControlRpcResultVariant {
 public:
  using Body = detail::MachineControlRpcResultVariant;
  static_assert(std::variant_size_v<Body> == kMachineControlRpcResultKindCount);

  // BACKGROUND_STATUS with an empty status; what a reader fills.
  MachineControlRpcResultV1() = default;

  static MachineControlRpcResultV1 background_status(ServiceBackgroundStatusV1 status) {
    return make<MachineControlRpcResultKind::BACKGROUND_STATUS>(std::move(status));
  }
  static MachineControlRpcResultV1 heartbeat(MiddlewareDeviceHeartbeatOutV1 reply) {
    return make<MachineControlRpcResultKind::HEARTBEAT>(std::move(reply));
  }
  static MachineControlRpcResultV1 claim(MiddlewareDeviceCommandClaimOutV1 reply) {
    return make<MachineControlRpcResultKind::CLAIM>(std::move(reply));
  }
  static MachineControlRpcResultV1 manual_sync_accepted() {
    return make<MachineControlRpcResultKind::MANUAL_SYNC_ACCEPTED>(json::Unit{});
  }
  static MachineControlRpcResultV1 erp_connection_verified() {
    return make<MachineControlRpcResultKind::ERP_CONNECTION_VERIFIED>(json::Unit{});
  }
  static MachineControlRpcResultV1 erp_staging_connection_tested() {
    return make<MachineControlRpcResultKind::ERP_STAGING_CONNECTION_TESTED>(json::Unit{});
  }
  static MachineControlRpcResultV1 erp_source_preview(ErpSourcePreviewV1 preview) {
    return make<MachineControlRpcResultKind::ERP_SOURCE_PREVIEW>(std::move(preview));
  }
  static MachineControlRpcResultV1 diagnostics_uploaded() {
    return make<MachineControlRpcResultKind::DIAGNOSTICS_UPLOADED>(json::Unit{});
  }
  static MachineControlRpcResultV1 diagnostic_package_uploaded() {
    return make<MachineControlRpcResultKind::DIAGNOSTIC_PACKAGE_UPLOADED>(json::Unit{});
  }
  static MachineControlRpcResultV1 diagnostic_package_rejected() {
    return make<MachineControlRpcResultKind::DIAGNOSTIC_PACKAGE_REJECTED>(json::Unit{});
  }
  static MachineControlRpcResultV1 ack(MiddlewareDeviceCommandAckOutV1 reply) {
    return make<MachineControlRpcResultKind::ACK>(std::move(reply));
  }
  static MachineControlRpcResultV1 printer_inventory_accepted(PrinterInventoryAcceptedV1 reply) {
    return make<MachineControlRpcResultKind::PRINTER_INVENTORY_ACCEPTED>(std::move(reply));
  }
  static MachineControlRpcResultV1 print_profile_revision(DevicePrintProfileRevisionV1 revision) {
    return make<MachineControlRpcResultKind::PRINT_PROFILE_REVISION>(std::move(revision));
  }
  static MachineControlRpcResultV1 label_pdf_preview_source_snapshot(LabelPdfPreviewSourceSnapshotV1 snapshot) {
    return make<MachineControlRpcResultKind::LABEL_PDF_PREVIEW_SOURCE_SNAPSHOT>(std::move(snapshot));
  }
  static MachineControlRpcResultV1 label_pdf_preview_transfer(LabelPdfPreviewTransferV1 transfer) {
    return make<MachineControlRpcResultKind::LABEL_PDF_PREVIEW_TRANSFER>(std::move(transfer));
  }
  static MachineControlRpcResultV1 label_pdf_preview_upload_started(LabelPdfPreviewUploadStartedV1 started) {
    return make<MachineControlRpcResultKind::LABEL_PDF_PREVIEW_UPLOAD_STARTED>(std::move(started));
  }
  // A chunk the client wrote was taken.
  static MachineControlRpcResultV1 label_pdf_preview_chunk_accepted(LabelPdfPreviewChunkAcceptedV1 chunk) {
    return make<MachineControlRpcResultKind::LABEL_PDF_PREVIEW_CHUNK_ACCEPTED>(std::move(chunk));
  }
  // The chunk whose bytes follow the reply in a chunk frame.
  static MachineControlRpcResultV1 label_pdf_preview_source_chunk(LabelPdfPreviewChunkAcceptedV1 chunk) {
    return make<MachineControlRpcResultKind::LABEL_PDF_PREVIEW_SOURCE_CHUNK>(std::move(chunk));
  }
  static MachineControlRpcResultV1 label_pdf_preview_lease(LabelPdfPreviewLeaseV1 lease) {
    return make<MachineControlRpcResultKind::LABEL_PDF_PREVIEW_LEASE>(std::move(lease));
  }
  static MachineControlRpcResultV1 label_pdf_preview_artifact(LabelPdfPreviewArtifactV1 artifact) {
    return make<MachineControlRpcResultKind::LABEL_PDF_PREVIEW_ARTIFACT>(std::move(artifact));
  }
  static MachineControlRpcResultV1 print_attempt_recovery(std::optional<PrintAttemptRecoveryRecordV1> record) {
    return make<MachineControlRpcResultKind::PRINT_ATTEMPT_RECOVERY>(std::move(record));
  }
  static MachineControlRpcResultV1 print_attempt_recoveries(std::vector<PrintAttemptRecoveryRecordV1> records) {
    return make<MachineControlRpcResultKind::PRINT_ATTEMPT_RECOVERIES>(std::move(records));
  }
  static MachineControlRpcResultV1 incomplete_print_attempts(bool any) {
    return make<MachineControlRpcResultKind::INCOMPLETE_PRINT_ATTEMPTS>(any);
  }
  static MachineControlRpcResultV1 print_recovery_accepted() {
    return make<MachineControlRpcResultKind::PRINT_RECOVERY_ACCEPTED>(json::Unit{});
  }
  static MachineControlRpcResultV1 shipping(ShippingRpcResultV1 result) {
    return make<MachineControlRpcResultKind::SHIPPING>(std::move(result));
  }
  static MachineControlRpcResultV1 error(AgentErrorBody body) {
    return make<MachineControlRpcResultKind::ERROR>(std::move(body));
  }

  MachineControlRpcResultKind kind() const noexcept { return static_cast<MachineControlRpcResultKind>(index()); }
  bool is_error() const noexcept { return kind() == MachineControlRpcResultKind::ERROR; }
  // The ERROR body; null for every other kind.
  const AgentErrorBody* error_body() const noexcept { return std::get_if<AgentErrorBody>(&body()); }
  // The body when it has type T (a type only one kind carries); null otherwise.
  template <class T>
  const T* body_if() const noexcept {
    return std::get_if<T>(&body());
  }
  template <class T>
  T* body_if() noexcept {
    return std::get_if<T>(&body());
  }
  const Body& body() const noexcept { return *this; }
  Body& body() noexcept { return *this; }

  friend bool operator==(const MachineControlRpcResultV1& a, const MachineControlRpcResultV1& b) {
    return a.body() == b.body();
  }

 private:
  template <MachineControlRpcResultKind K, class T>
  static MachineControlRpcResultV1 make(T&& body) {
    MachineControlRpcResultV1 result;
    result.body().template emplace<static_cast<std::size_t>(K)>(std::forward<T>(body));
    return result;
  }
};

struct MachineControlRpcResponseV1 {
  std::uint16_t protocol_version = 1;
  MachineControlRpcResultV1 result;

  friend bool operator==(const MachineControlRpcResponseV1&, const MachineControlRpcResponseV1&) = default;
};

// ERROR whose error_code is `code_text`, without backend code and trace id.
MachineControlRpcResultV1 make_error_result(std::string_view code_text);
// ERROR with the wire text of the error's code, its backend code and its trace id; message and printer
// issues are not carried.
MachineControlRpcResultV1 make_agent_error_result(const AgentError& error);
// Only the characters 0-9, A-Z and '_' of `text`, in their order. Never fails.
std::string sanitize_code_text(std::string_view text);

}  // namespace brenvia
