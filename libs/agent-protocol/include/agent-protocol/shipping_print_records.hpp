// The cloud's records about printing one parcel's label: the print attempt (with the check that an answer
// belongs to the call the printing code made), the open print checks and the answer to a resolved check.
//
// The print attempt skips members it does not declare; the three print-check records refuse them. Every
// record accepts the array form (a print check with or without its last element, pharmacyName).
//
//   PrintAttemptCallV1 call{PrintAttemptCallKind::begin, attempt_id, shipment_id, parcel_id, printer, false, {}, {}};
//   if (!print_attempt_answer_accepted(answer, call)) ...   // INVALID_SERVER_RESPONSE with an empty message
#pragma once

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-protocol/device_value_texts.hpp"     // PrintCheckOutcomeV1
#include "agent-protocol/print_profile_records.hpp"  // PrintCompletionModeV1

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia {

// The cloud's account of one try to print one parcel's label. purpose ("INITIAL", "REPRINT") and status
// ("PREPARED", "COMPLETED", "ABORTED", "RESULT_UNKNOWN") are free texts: any text reads, and the printing
// code compares them byte for byte.
struct ShippingPrintAttemptV1 {
  std::string attempt_id;
  std::string purpose;
  std::string shipment_unique_id;
  std::string parcel_unique_id;
  std::string device_unique_id;
  std::string status;
  std::string printer_name;
  std::optional<std::uint32_t> spooler_job_id;
  std::optional<PrintCompletionModeV1> completion_mode;
  friend bool operator==(const ShippingPrintAttemptV1&, const ShippingPrintAttemptV1&) = default;
};
const json::Record<ShippingPrintAttemptV1>& json_codec(json::Tag<ShippingPrintAttemptV1>);

enum class PrintAttemptCallKind : std::uint8_t { begin, begin_reprint, complete, abort, mark_unknown };

// What the printing code sent, to judge the answer by. Views into the caller's attempt.
struct PrintAttemptCallV1 {
  PrintAttemptCallKind kind = PrintAttemptCallKind::begin;
  std::string_view attempt_id;
  std::string_view shipment_unique_id;
  std::string_view parcel_unique_id;
  std::string_view printer_name;
  bool reprint = false;  // the attempt carries a reprint command: purpose "REPRINT", else "INITIAL"
  std::optional<std::uint32_t> spooler_job_id;            // sent with complete and (maybe) mark unknown
  PrintCompletionModeV1 completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;  // sent with complete
};

// Whether an answer belongs to the call: the status the call leads to and the same attempt, shipment and
// parcel, plus what each call adds (begin: same printer and purpose, a non-blank device, no spooler job;
// complete: the job and mode sent; abort: the same purpose; mark unknown: the job sent, or without one a
// job that is none or not 0). An answer that fails is an invalid server response to the printing code;
// the cloud client itself does not judge it.
bool print_attempt_answer_accepted(const ShippingPrintAttemptV1& answer, const PrintAttemptCallV1& call) noexcept;

// One print whose outcome a person must confirm.
struct ShippingPrintCheckV1 {
  std::string attempt_id;
  std::string shipment_unique_id;
  std::string parcel_unique_id;
  std::uint32_t parcel_sequence = 0;
  std::uint32_t planned_package_count = 0;
  std::string waybill_no;
  std::string source_order_no;
  std::optional<std::string> pharmacy_name;
  friend bool operator==(const ShippingPrintCheckV1&, const ShippingPrintCheckV1&) = default;
};

struct ShippingPrintCheckListV1 {
  std::vector<ShippingPrintCheckV1> items;
  friend bool operator==(const ShippingPrintCheckListV1&, const ShippingPrintCheckListV1&) = default;
};

// The cloud's answer to a posted print-check answer. applied false: the check had already been settled,
// and outcome is the one on record (maybe none).
struct ShippingPrintCheckResolutionV1 {
  std::string attempt_id;
  std::string shipment_unique_id;
  bool applied = false;
  std::optional<PrintCheckOutcomeV1> outcome;
  friend bool operator==(const ShippingPrintCheckResolutionV1&, const ShippingPrintCheckResolutionV1&) = default;
};

const json::Record<ShippingPrintCheckV1>& json_codec(json::Tag<ShippingPrintCheckV1>);
const json::Record<ShippingPrintCheckListV1>& json_codec(json::Tag<ShippingPrintCheckListV1>);
const json::Record<ShippingPrintCheckResolutionV1>& json_codec(json::Tag<ShippingPrintCheckResolutionV1>);

}  // namespace brenvia
