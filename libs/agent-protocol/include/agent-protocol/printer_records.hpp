// The printer inventory as the printer catalogue describes it, the printer-issue record and the cloud's
// acceptance of a published inventory. Every reader refuses unknown and repeated keys and accepts the array
// form; writers emit compact JSON in declaration order with the smallest escaping.
//
// The writer's bytes are the inventory's canonical form: the cloud compares digests of it, so the writer
// never reorders keys and leaves an absent printable width out instead of writing null.
//
//   std::string text = printer_inventory_queues_json(queues);   // "[{...},...]"
//   std::string hex = printer_inventory_sha256(queues);         // 64 lower-case hex characters
#pragma once

#include "agent-core/agent_error.hpp"  // PrinterQueueIssueV1, PrinterQueueIssueKindV1
#include "agent-core/result.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

enum class PrinterQueueKindV1 : std::uint8_t { PHYSICAL = 0, VIRTUAL = 1, NETWORK = 2, UNCONFIRMED = 3 };
enum class PrinterAvailabilityV1 : std::uint8_t { AVAILABLE = 0, OFFLINE = 1, PAUSED = 2, ERROR = 3, UNCONFIRMED = 4 };

std::span<const std::string_view> json_enum_texts(json::Tag<PrinterQueueKindV1>) noexcept;
std::span<const std::string_view> json_enum_texts(json::Tag<PrinterAvailabilityV1>) noexcept;
std::span<const std::string_view> json_enum_texts(json::Tag<PrinterQueueIssueKindV1>) noexcept;

// One paper form of a queue. Sizes in tenths of a millimetre.
struct PrinterPaperFormV1 {
  std::uint16_t paper_id = 0;
  std::string form_name;
  std::uint32_t width_tenths_mm = 0;
  std::uint32_t height_tenths_mm = 0;
  std::optional<std::uint32_t> printable_width_tenths_mm;  // left out of the JSON when none

  friend bool operator==(const PrinterPaperFormV1&, const PrinterPaperFormV1&) = default;
};

struct PrinterResolutionV1 {
  std::uint16_t horizontal_dpi = 0;
  std::uint16_t vertical_dpi = 0;

  friend bool operator==(const PrinterResolutionV1&, const PrinterResolutionV1&) = default;
};

// One print queue; paper forms and resolutions are filled for PHYSICAL queues only.
struct PrinterQueueV1 {
  std::string queue_name;
  PrinterQueueKindV1 kind = PrinterQueueKindV1::PHYSICAL;
  PrinterAvailabilityV1 availability = PrinterAvailabilityV1::AVAILABLE;
  std::vector<PrinterPaperFormV1> paper_forms;
  std::vector<PrinterResolutionV1> resolutions;

  friend bool operator==(const PrinterQueueV1&, const PrinterQueueV1&) = default;
};

// The inventory as published (body of PUBLISH_PRINTER_INVENTORY).
struct PrinterInventoryUploadV1 {
  std::string bridge_session_id;
  std::vector<PrinterQueueV1> queues;  // the catalogue's order, kept as given

  friend bool operator==(const PrinterInventoryUploadV1&, const PrinterInventoryUploadV1&) = default;
};

// The cloud's acceptance of a published inventory.
struct PrinterInventoryAcceptedV1 {
  std::string observed_at;  // passed on as received

  friend bool operator==(const PrinterInventoryAcceptedV1&, const PrinterInventoryAcceptedV1&) = default;
};

const json::Record<PrinterPaperFormV1>& json_codec(json::Tag<PrinterPaperFormV1>);
const json::Record<PrinterResolutionV1>& json_codec(json::Tag<PrinterResolutionV1>);
const json::Record<PrinterQueueV1>& json_codec(json::Tag<PrinterQueueV1>);
const json::Record<PrinterQueueIssueV1>& json_codec(json::Tag<PrinterQueueIssueV1>);
const json::Record<PrinterInventoryUploadV1>& json_codec(json::Tag<PrinterInventoryUploadV1>);
const json::Record<PrinterInventoryAcceptedV1>& json_codec(json::Tag<PrinterInventoryAcceptedV1>);

// The canonical bytes of a queue list: a JSON array of the queues as the writer gives them. Fails only for
// a text that is not valid UTF-8.
Result<std::string, json::Error> printer_inventory_queues_json(std::span<const PrinterQueueV1> queues);
// SHA-256 of those bytes as 64 lower-case hexadecimal characters ("[]" gives 4f53cd...b945).
Result<std::string, json::Error> printer_inventory_sha256(std::span<const PrinterQueueV1> queues);
// The cloud's upload body: {"bridgeSessionId":...,"queues":[...],"inventorySha256":"<hex>"}, the "queues"
// value being byte for byte the bytes that were hashed.
Result<std::string, json::Error> printer_inventory_cloud_body(const PrinterInventoryUploadV1& upload);

}  // namespace brenvia
