#include "agent-protocol/device_command_records.hpp"

#include <array>
#include <utility>

namespace brenvia {
namespace {

constexpr std::array<std::string_view, 3> kAckStatusTexts = {"APPLIED", "REJECTED", "RESULT_UNKNOWN"};

using json::Presence;
using json::Record;
using json::UnknownKeys;

// The commandId of an item that did not read: present once, as a string, in an item object. Anything less
// certain gives none, since acknowledging a guessed id could settle another command.
std::optional<std::string> salvage_command_id(std::string_view item_text) {
  auto tree = json::parse_tree_k(item_text);
  if (!tree) return std::nullopt;
  const auto* members = tree->as_object();
  if (members == nullptr) return std::nullopt;
  std::optional<std::string> id;
  for (const auto& [key, value] : *members) {
    if (key != "commandId") continue;
    if (id || value.as_string() == nullptr) return std::nullopt;
    id = *value.as_string();
  }
  return id;
}

// A claimed command's payload: kept as read, written as the record it reads as (the object form, nothing that
// names the variant), so a forwarded claim carries one spelling of each payload. The service judges the
// payload item by item later; the pipe clients refuse the reply at once when no payload record takes it.
struct ClaimPayloadCodec {
  Result<void, json::Error> read(json::Source& src, json::OrderedTree& out) const {
    const auto where = src.mark();
    if (auto r = json::Codec<json::OrderedTree>{}.read(src, out); !r) return r;
    if (!src.client_forms()) return {};
    if (auto payload = read_command_payload(out); !payload) return fail(src.at_mark(std::move(payload).error(), where));
    return {};
  }
  void write(json::Writer& w, const json::OrderedTree& value) const {
    if (auto payload = read_command_payload(value)) {
      json::Codec<MiddlewareDeviceCommandPayloadV1>{}.write(w, *payload);
    } else {
      json::Codec<json::OrderedTree>{}.write(w, value);
    }
  }
};

}  // namespace

std::span<const std::string_view> json_enum_texts(json::Tag<CommandAckStatusV1>) noexcept { return kAckStatusTexts; }

Result<void, json::Error> ClaimedCommandItemsCodec::read(json::Source& src, ClaimedCommandItems& out) const {
  out = ClaimedCommandItems{};
  // The pipe clients act on no claim: any item that does not read fails the whole reply, and each item is
  // read on the road its body came on.
  if (src.client_forms()) return json::ListCodec<MiddlewareDeviceCommandClaimItemV1>{}.read(src, out.readable);
  if (auto r = json::begin_list(src); !r) return r;
  for (;;) {
    auto more = src.next_element();
    if (!more) return fail(std::move(more).error());
    if (!*more) return {};
    // Malformed JSON still fails the whole reply: only a well-formed item can be judged on its own.
    auto raw = src.read_raw();
    if (!raw) return fail(std::move(raw).error());
    const std::string text(*raw);
    auto item = json::from_json<MiddlewareDeviceCommandClaimItemV1>(text);
    if (item) {
      auto payload = read_command_payload(item->payload);
      if (payload) {
        out.readable.push_back(std::move(*item));
      } else {
        out.unreadable.push_back({std::move(item->command_id), payload.error().message()});
      }
      continue;
    }
    if (auto id = salvage_command_id(text)) {
      out.unreadable.push_back({std::move(*id), item.error().message()});
    } else {
      ++out.dropped;
    }
  }
}

void ClaimedCommandItemsCodec::write(json::Writer& w, const ClaimedCommandItems& value) const {
  json::ListCodec<MiddlewareDeviceCommandClaimItemV1>{}.write(w, value.readable);
}

const Record<MiddlewareDeviceCommandClaimInV1>& json_codec(json::Tag<MiddlewareDeviceCommandClaimInV1>) {
  using T = MiddlewareDeviceCommandClaimInV1;
  static const Record<T> codec = Record<T>("MiddlewareDeviceCommandClaimInV1", UnknownKeys::refuse)
                                    .array_form()
                                    .field("bridgeSessionId", &T::bridge_session_id)
                                    .field("maxCount", &T::max_count);
  return codec;
}

const Record<MiddlewareDeviceCommandClaimItemV1>& json_codec(json::Tag<MiddlewareDeviceCommandClaimItemV1>) {
  using T = MiddlewareDeviceCommandClaimItemV1;
  static const Record<T> codec =
      Record<T>("MiddlewareDeviceCommandClaimItemV1", UnknownKeys::refuse)
          .array_form_on_clients()
          .field("commandId", &T::command_id)
          .field("requestId", &T::request_id)
          .field("kind", &T::kind)
          .field("expectedRunId", &T::expected_run_id, Presence::optional)
          .field("payload", &T::payload, Presence::required, ClaimPayloadCodec{})
          .field("expiresAt", &T::expires_at, Presence::optional);
  return codec;
}

const Record<MiddlewareDeviceCommandClaimOutV1>& json_codec(json::Tag<MiddlewareDeviceCommandClaimOutV1>) {
  using T = MiddlewareDeviceCommandClaimOutV1;
  static const Record<T> codec = Record<T>("MiddlewareDeviceCommandClaimOutV1", UnknownKeys::refuse)
                                    .array_form_on_clients()
                                    .field("items", &T::items, Presence::required, ClaimedCommandItemsCodec{})
                                    .field("serverTime", &T::server_time);
  return codec;
}

const Record<MiddlewareDeviceCommandAckInV1>& json_codec(json::Tag<MiddlewareDeviceCommandAckInV1>) {
  using T = MiddlewareDeviceCommandAckInV1;
  static const Record<T> codec =
      Record<T>("MiddlewareDeviceCommandAckInV1", UnknownKeys::refuse)
          .array_form()
          .field("bridgeSessionId", &T::bridge_session_id)
          .field("result", &T::result)
          .field("runId", &T::run_id, Presence::optional)
          .field("appliedVersion", &T::applied_version, Presence::optional)
          .field("errorCode", &T::error_code, Presence::optional)
          .field("previewPdfArtifact", &T::preview_pdf_artifact, Presence::optional_defaulted)
          .omit_if_none()
          .field("erpSourcePreview", &T::erp_source_preview, Presence::optional_defaulted)
          .omit_if_none()
          .field("printerIssues", &T::printer_issues, Presence::defaulted)
          .omit_if_empty();
  return codec;
}

const Record<MiddlewareDeviceCommandAckOutV1>& json_codec(json::Tag<MiddlewareDeviceCommandAckOutV1>) {
  using T = MiddlewareDeviceCommandAckOutV1;
  static const Record<T> codec = Record<T>("MiddlewareDeviceCommandAckOutV1", UnknownKeys::refuse)
                                    .array_form_on_clients()
                                    .field("commandId", &T::command_id)
                                    .field("status", &T::status)
                                    .field("resultCode", &T::result_code)
                                    .field("finishedAt", &T::finished_at);
  return codec;
}

const Record<CommandAckOperationBody>& json_codec(json::Tag<CommandAckOperationBody>) {
  using T = CommandAckOperationBody;
  static const Record<T> codec = Record<T>("Ack", UnknownKeys::skip)
                                    .field("commandId", &T::command_id)
                                    .field("request", &T::request);
  return codec;
}

const Record<PrintProfileRevisionRequest>& json_codec(json::Tag<PrintProfileRevisionRequest>) {
  using T = PrintProfileRevisionRequest;
  static const Record<T> codec = Record<T>("ReadPrintProfileRevision", UnknownKeys::skip)
                                    .field("bridgeSessionId", &T::bridge_session_id)
                                    .field("commandId", &T::command_id)
                                    .field("revisionVersion", &T::revision_version);
  return codec;
}

}  // namespace brenvia
