/*
 * Declares the diagnostic upload records: the text table for DiagnosticPackageFailureCode, the
 * request bodies for events, query results and package failure reports, and the three accepted
 * replies. Each codec is a function-local static built on first use and shared after that. Every
 * record refuses unknown keys, unlike the customer-document records, so an unexpected key makes
 * the read fail. Only the accepted replies are marked array_form.
 */
#include "agent-cloud/diagnostic_upload_records.hpp"

#include <array>

namespace brenvia::cloud {
namespace {

// The four texts that json_enum_texts returns for DiagnosticPackageFailureCode. The constexpr
// array has static storage, so the span stays valid for the whole program.
constexpr std::array<std::string_view, 4> kFailureCodeTexts = {
    "DIAGNOSTIC_STORAGE_UNAVAILABLE",
    "DIAGNOSTIC_PACKAGE_REDACTION_FAILED",
    "DIAGNOSTIC_PACKAGE_TOO_LARGE",
    "DIAGNOSTIC_PACKAGE_BUILD_FAILED",
};

using json::Presence;
using json::Record;
using json::UnknownKeys;

}  // namespace

// Returns the whole table, all four entries.
std::span<const std::string_view> json_enum_texts(json::Tag<DiagnosticPackageFailureCode>) noexcept {
  return kFailureCodeTexts;
}

const Record<DiagnosticEventV1>& json_codec(json::Tag<DiagnosticEventV1>) {
  using T = DiagnosticEventV1;
  // The first six fields are required. errorCode, durationMs, correlationId and detail may be
  // absent.
  static const Record<T> codec = Record<T>("DiagnosticEventV1", UnknownKeys::refuse)
                                    .field("eventId", &T::event_id)
                                    .field("occurredAt", &T::occurred_at)
                                    .field("level", &T::level)
                                    .field("module", &T::module)
                                    .field("stage", &T::stage)
                                    .field("result", &T::result)
                                    .field("errorCode", &T::error_code, Presence::optional)
                                    .field("durationMs", &T::duration_ms, Presence::optional)
                                    .field("correlationId", &T::correlation_id, Presence::optional)
                                    .field("detail", &T::detail, Presence::optional);
  return codec;
}

const Record<DiagnosticQueryResultUpload>& json_codec(json::Tag<DiagnosticQueryResultUpload>) {
  using T = DiagnosticQueryResultUpload;
  // Only errorCode may be absent; items, the total and the paging fields are all required.
  static const Record<T> codec = Record<T>("DiagnosticQueryResultUpload", UnknownKeys::refuse)
                                    .field("bridgeSessionId", &T::bridge_session_id)
                                    .field("items", &T::items)
                                    .field("total", &T::total)
                                    .field("page", &T::page)
                                    .field("pageSize", &T::page_size)
                                    .field("observedAt", &T::observed_at)
                                    .field("errorCode", &T::error_code, Presence::optional);
  return codec;
}

const Record<DiagnosticPackageFailureReport>& json_codec(json::Tag<DiagnosticPackageFailureReport>) {
  using T = DiagnosticPackageFailureReport;
  // Both fields are required; the error code is written through the text table above.
  static const Record<T> codec = Record<T>("DiagnosticPackageFailureReport", UnknownKeys::refuse)
                                    .field("bridgeSessionId", &T::bridge_session_id)
                                    .field("errorCode", &T::error_code);
  return codec;
}

const Record<DiagnosticQueryResultAcceptedV1>& json_codec(json::Tag<DiagnosticQueryResultAcceptedV1>) {
  using T = DiagnosticQueryResultAcceptedV1;
  // expiresAt may be absent here.
  static const Record<T> codec = Record<T>("DiagnosticQueryResultAcceptedV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("commandId", &T::command_id)
                                    .field("status", &T::status)
                                    .field("expiresAt", &T::expires_at, Presence::optional);
  return codec;
}

const Record<DiagnosticPackageUploadAcceptedV1>& json_codec(json::Tag<DiagnosticPackageUploadAcceptedV1>) {
  using T = DiagnosticPackageUploadAcceptedV1;
  // Unlike the query-result reply, every field is required here, expiresAt included.
  static const Record<T> codec = Record<T>("DiagnosticPackageUploadAcceptedV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("commandId", &T::command_id)
                                    .field("status", &T::status)
                                    .field("sha256", &T::sha256)
                                    .field("sizeBytes", &T::size_bytes)
                                    .field("expiresAt", &T::expires_at);
  return codec;
}

const Record<DiagnosticPackageFailureAcceptedV1>& json_codec(json::Tag<DiagnosticPackageFailureAcceptedV1>) {
  using T = DiagnosticPackageFailureAcceptedV1;
  // All three fields are required.
  static const Record<T> codec = Record<T>("DiagnosticPackageFailureAcceptedV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("commandId", &T::command_id)
                                    .field("status", &T::status)
                                    .field("errorCode", &T::error_code);
  return codec;
}

}  // namespace brenvia::cloud
