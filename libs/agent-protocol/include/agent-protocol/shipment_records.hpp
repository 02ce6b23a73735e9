// A shipment as the cloud hands it to the device (with its parcels, recipient, label texts and allowed
// actions), and one page of shipments with the cloud's filter options.
//
// One declaration per record serves every road: the cloud's reply data read as a free value
// (json::from_tree<ShipmentV1>(canonical_tree): a repeated key keeps its later value), the control pipe's
// text and held bodies, and the writer of the pipe's shipping results. All these records skip members they
// do not declare and accept the array form with every element present.
//
//   auto shipment = json::from_tree<ShipmentV1>(*json::parse_tree_l(data_text));
//   auto text = json::to_json(*shipment);   // all eleven members, none as null, labelRenderMode always written
#pragma once

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

enum class ShipmentParcelRoleV1 : std::uint8_t { MAIN = 0, CHILD = 1 };
// ORIGINAL prints the downloaded label file unchanged; only a test shipment may ask for it, which the
// renderer checks, not the reader.
enum class LabelRenderModeV1 : std::uint8_t { REDRAWN = 0, ORIGINAL = 1 };

std::span<const std::string_view> json_enum_texts(json::Tag<ShipmentParcelRoleV1>) noexcept;
std::span<const std::string_view> json_enum_texts(json::Tag<LabelRenderModeV1>) noexcept;

struct ShipmentRecipientV1 {
  std::string address;
  friend bool operator==(const ShipmentRecipientV1&, const ShipmentRecipientV1&) = default;
};

// The texts a redrawn label shows; the four *Masked ones arrive masked by the cloud.
struct ShipmentLabelRenderContentV1 {
  std::optional<std::string> recipient_name_masked;
  std::optional<std::string> recipient_contact_masked;
  std::optional<std::string> sender_name_masked;
  std::optional<std::string> sender_contact_masked;
  std::optional<std::string> sender_address;
  std::optional<std::string> recipient_unit;
  std::optional<std::string> notes;
  friend bool operator==(const ShipmentLabelRenderContentV1&, const ShipmentLabelRenderContentV1&) = default;
};

// What the cloud allows on the shipment right now. Only print_label and backfill_shipment steer the
// device; the others are held and passed on.
struct ShipmentAllowedActionsV1 {
  bool submit_logistics_order = false;
  bool fetch_label = false;
  bool download_label = false;
  bool print_label = false;
  bool reprint_label = false;
  bool backfill_shipment = false;
  bool cancel_logistics_order = false;
  bool resolve_result = false;
  friend bool operator==(const ShipmentAllowedActionsV1&, const ShipmentAllowedActionsV1&) = default;
};

struct ShipmentParcelV1 {
  std::string unique_id;
  std::uint32_t sequence = 0;
  ShipmentParcelRoleV1 role = ShipmentParcelRoleV1::MAIN;
  std::optional<std::string> waybill_no;
  bool label_ready = false;
  bool label_expired = false;  // false when absent; null is refused
  std::uint32_t print_count = 0;
  // Time stamps as the cloud wrote them; only their presence is ever looked at.
  std::optional<std::string> last_printed_at;
  std::optional<std::string> manual_print_confirmed_at;
  friend bool operator==(const ShipmentParcelV1&, const ShipmentParcelV1&) = default;
};

struct ShipmentV1 {
  std::string unique_id;
  std::string purpose;  // "TEST" marks a test shipment
  std::string status;   // "CANCELLED" marks a cancelled one
  std::string status_text;
  std::optional<std::string> logistics_platform_code;
  std::optional<std::string> label_template_code;
  std::optional<ShipmentRecipientV1> recipient;
  std::optional<ShipmentLabelRenderContentV1> label_render_content;
  LabelRenderModeV1 label_render_mode = LabelRenderModeV1::REDRAWN;  // REDRAWN when absent; null is refused
  std::vector<ShipmentParcelV1> parcels;                              // print order
  ShipmentAllowedActionsV1 allowed_actions;
  friend bool operator==(const ShipmentV1&, const ShipmentV1&) = default;
};

const json::Record<ShipmentRecipientV1>& json_codec(json::Tag<ShipmentRecipientV1>);
const json::Record<ShipmentLabelRenderContentV1>& json_codec(json::Tag<ShipmentLabelRenderContentV1>);
const json::Record<ShipmentAllowedActionsV1>& json_codec(json::Tag<ShipmentAllowedActionsV1>);
const json::Record<ShipmentParcelV1>& json_codec(json::Tag<ShipmentParcelV1>);
const json::Record<ShipmentV1>& json_codec(json::Tag<ShipmentV1>);

// One choice the cloud offers for a list filter.
struct ShippingOptionV1 {
  std::string value;
  std::string label;
  friend bool operator==(const ShippingOptionV1&, const ShippingOptionV1&) = default;
};

// One page of shipments. Nothing is checked across members: total need not match the items, page and
// page size need not match the query.
struct ShipmentListV1 {
  std::vector<ShipmentV1> items;
  // Each [] when absent; null is refused. The array form always needs all seven elements.
  std::vector<ShippingOptionV1> organization_options;
  std::vector<ShippingOptionV1> platform_options;
  std::vector<ShippingOptionV1> status_options;
  std::uint64_t total = 0;
  std::uint32_t page = 0;
  std::uint16_t page_size = 0;
  friend bool operator==(const ShipmentListV1&, const ShipmentListV1&) = default;
};

const json::Record<ShippingOptionV1>& json_codec(json::Tag<ShippingOptionV1>);
const json::Record<ShipmentListV1>& json_codec(json::Tag<ShipmentListV1>);

}  // namespace brenvia
