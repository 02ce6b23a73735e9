/*
 * Gives the shipment records their JSON shape. Two enums get their wire texts, and static Record
 * codecs, each built once on first call, describe recipients, label render content, allowed
 * actions, parcels, shipments, shipping options and shipment lists. Unlike the printer and
 * print-profile records, every codec here skips unknown keys, so extra members in the input are
 * ignored rather than refused. Each codec has an array form whose element order follows the field
 * calls. Where array_form gets an explicit count, that count sets how many elements an array must
 * still hold.
 */
#include "agent-protocol/shipment_records.hpp"

#include <array>

namespace brenvia {
namespace {

constexpr std::array<std::string_view, 2> kParcelRoleTexts = {"MAIN", "CHILD"};
constexpr std::array<std::string_view, 2> kLabelRenderModeTexts = {"REDRAWN", "ORIGINAL"};

// Shorthand for Presence::optional. ShipmentV1 uses the separate Presence::optional_defaulted,
// which the array form counts as defaulted.
constexpr auto kOptional = json::Presence::optional;

}  // namespace

// REDRAWN, the first entry of the render-mode table, is also the value ShipmentV1 falls back to
// for a missing labelRenderMode.
std::span<const std::string_view> json_enum_texts(json::Tag<ShipmentParcelRoleV1>) noexcept { return kParcelRoleTexts; }
std::span<const std::string_view> json_enum_texts(json::Tag<LabelRenderModeV1>) noexcept {
  return kLabelRenderModeTexts;
}

const json::Record<ShipmentRecipientV1>& json_codec(json::Tag<ShipmentRecipientV1>) {
  using T = ShipmentRecipientV1;
  // The recipient holds only a required address. Any other member sent with it is skipped.
  static const json::Record<T> codec =
      json::Record<T>("ShipmentRecipientV1", json::UnknownKeys::skip).array_form().field("address", &T::address);
  return codec;
}

const json::Record<ShipmentLabelRenderContentV1>& json_codec(json::Tag<ShipmentLabelRenderContentV1>) {
  using T = ShipmentLabelRenderContentV1;
  // All seven members use kOptional, so none of them has to appear for the read to succeed.
  static const json::Record<T> codec = json::Record<T>("ShipmentLabelRenderContentV1", json::UnknownKeys::skip)
                                           .array_form()
                                           .field("recipientNameMasked", &T::recipient_name_masked, kOptional)
                                           .field("recipientContactMasked", &T::recipient_contact_masked, kOptional)
                                           .field("senderNameMasked", &T::sender_name_masked, kOptional)
                                           .field("senderContactMasked", &T::sender_contact_masked, kOptional)
                                           .field("senderAddress", &T::sender_address, kOptional)
                                           .field("recipientUnit", &T::recipient_unit, kOptional)
                                           .field("notes", &T::notes, kOptional);
  return codec;
}

const json::Record<ShipmentAllowedActionsV1>& json_codec(json::Tag<ShipmentAllowedActionsV1>) {
  using T = ShipmentAllowedActionsV1;
  // All eight flags are required. A body missing any one of them fails to read; none of them falls
  // back to false.
  static const json::Record<T> codec = json::Record<T>("ShipmentAllowedActionsV1", json::UnknownKeys::skip)
                                           .array_form()
                                           .field("submitLogisticsOrder", &T::submit_logistics_order)
                                           .field("fetchLabel", &T::fetch_label)
                                           .field("downloadLabel", &T::download_label)
                                           .field("printLabel", &T::print_label)
                                           .field("reprintLabel", &T::reprint_label)
                                           .field("backfillShipment", &T::backfill_shipment)
                                           .field("cancelLogisticsOrder", &T::cancel_logistics_order)
                                           .field("resolveResult", &T::resolve_result);
  return codec;
}

// waybillNo, lastPrintedAt and manualPrintConfirmedAt use kOptional, and an absent labelExpired
// reads as false. uniqueId, sequence, role, labelReady and printCount are required.
const json::Record<ShipmentParcelV1>& json_codec(json::Tag<ShipmentParcelV1>) {
  using T = ShipmentParcelV1;
  // labelExpired is defaulted but followed by required members, so the array form still needs all nine.
  static const json::Record<T> codec = json::Record<T>("ShipmentParcelV1", json::UnknownKeys::skip)
                                           .array_form(9)
                                           .field("uniqueId", &T::unique_id)
                                           .field("sequence", &T::sequence)
                                           .field("role", &T::role)
                                           .field("waybillNo", &T::waybill_no, kOptional)
                                           .field("labelReady", &T::label_ready)
                                           .field("labelExpired", &T::label_expired, json::defaulted(false))
                                           .field("printCount", &T::print_count)
                                           .field("lastPrintedAt", &T::last_printed_at, kOptional)
                                           .field("manualPrintConfirmedAt", &T::manual_print_confirmed_at, kOptional);
  return codec;
}

const json::Record<ShipmentV1>& json_codec(json::Tag<ShipmentV1>) {
  using T = ShipmentV1;
  // In object form, a missing labelRenderMode reads as REDRAWN, and the four optional_defaulted
  // members may be left out. parcels and allowedActions are always required.
  static const json::Record<T> codec =
      // The array form needs all eleven elements; the optional ones count as defaulted, so a short array
      // names parcels (9), the first element after them that has no absent value.
      json::Record<T>("ShipmentV1", json::UnknownKeys::skip)
          .array_form(11)
          .field("uniqueId", &T::unique_id)
          .field("purpose", &T::purpose)
          .field("status", &T::status)
          .field("statusText", &T::status_text)
          .field("logisticsPlatformCode", &T::logistics_platform_code, json::Presence::optional_defaulted)
          .field("labelTemplateCode", &T::label_template_code, json::Presence::optional_defaulted)
          .field("recipient", &T::recipient, json::Presence::optional_defaulted)
          .field("labelRenderContent", &T::label_render_content, json::Presence::optional_defaulted)
          .field("labelRenderMode", &T::label_render_mode, json::defaulted(LabelRenderModeV1::REDRAWN))
          .field("parcels", &T::parcels)
          .field("allowedActions", &T::allowed_actions);
  return codec;
}

const json::Record<ShippingOptionV1>& json_codec(json::Tag<ShippingOptionV1>) {
  using T = ShippingOptionV1;
  // Both members are required. This record is the element type of the three option lists in
  // ShipmentListV1.
  static const json::Record<T> codec = json::Record<T>("ShippingOptionV1", json::UnknownKeys::skip)
                                           .array_form()
                                           .field("value", &T::value)
                                           .field("label", &T::label);
  return codec;
}

const json::Record<ShipmentListV1>& json_codec(json::Tag<ShipmentListV1>) {
  using T = ShipmentListV1;
  using Options = std::vector<ShippingOptionV1>;
  // The three option lists default to empty vectors, but total, page and pageSize follow them and
  // are required. So, as with ShipmentParcelV1, the array form needs all seven elements: items at
  // 0, the option lists at 1 to 3, total at 4, page at 5 and pageSize at 6.
  static const json::Record<T> codec = json::Record<T>("ShipmentListV1", json::UnknownKeys::skip)
                                           .array_form(7)
                                           .field("items", &T::items)
                                           .field("organizationOptions", &T::organization_options, json::defaulted(Options{}))
                                           .field("platformOptions", &T::platform_options, json::defaulted(Options{}))
                                           .field("statusOptions", &T::status_options, json::defaulted(Options{}))
                                           .field("total", &T::total)
                                           .field("page", &T::page)
                                           .field("pageSize", &T::page_size);
  return codec;
}

}  // namespace brenvia
