// The print-check window's texts and its two decisions (is a check new, is the answer on screen in flight):
// pure functions of the shared print-check state.
#pragma once

#include "agent-protocol/service_background_status.hpp"
#include "agent-protocol/shipping_print_records.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::bridge::view {

inline constexpr std::string_view kPrintCheckPrompt = "这张面单打印结果不明，请看打印机确认是否已出纸：";
inline constexpr std::string_view kOutputButton = "已出纸";
inline constexpr std::string_view kNoOutputButton = "未出纸";
inline constexpr std::string_view kSubmittingText = "正在提交…";

// "核对出纸 - " and the product name.
std::string print_check_title(std::string_view program_title);

// Waybill, parcel and order lines, and the pharmacy line when there is a pharmacy name (line feeds).
std::string print_check_details(const ShippingPrintCheckV1& check);
std::string print_check_count(std::uint32_t total);
std::string print_check_notice(const std::optional<PrintCheckNoticeV1>& notice);

// Whether the list holds an attemptId that `known` does not.
bool brings_new_check(const std::vector<std::string>& known, const std::vector<ShippingPrintCheckV1>& checks);
// Whether the answer for the check on screen is being submitted.
bool answer_in_flight(const std::optional<PrintCheckNoticeV1>& notice, std::string_view shown_attempt_id);

}  // namespace brenvia::bridge::view
