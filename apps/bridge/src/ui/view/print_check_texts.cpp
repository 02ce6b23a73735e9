/*
 * Builds the print-check window's texts from one check, a total or a notice, and makes its two
 * decisions from the attemptIds. Each function reads only its arguments, so the window can
 * recompute all of them on every change of the shared state.
 */
#include "ui/view/print_check_texts.hpp"

#include "ui/view/status_texts.hpp"

#include <algorithm>

namespace brenvia::bridge::view {

std::string print_check_title(std::string_view program_title) {
  return "核对出纸 - " + std::string(product_name(program_title));
}

std::string print_check_details(const ShippingPrintCheckV1& check) {
  std::string text = "运单号：" + check.waybill_no + "\n包裹：第 " + std::to_string(check.parcel_sequence) + " / " +
                     std::to_string(check.planned_package_count) + " 件\n订单号：" + check.source_order_no;
  // A pharmacy name that is present but empty adds no line, so the box then shows only the
  // waybill, parcel and order lines.
  if (check.pharmacy_name && !check.pharmacy_name->empty()) text += "\n药店：" + *check.pharmacy_name;
  return text;
}

std::string print_check_count(std::uint32_t total) {
  // A total of 0 reads the same as 1. A total of 3 gives the text with the count 3 and the note
  // that the next check follows.
  if (total <= 1) return "共 1 单待核对";
  return "共 " + std::to_string(total) + " 单待核对，核对完会自动显示下一单";
}

std::string print_check_notice(const std::optional<PrintCheckNoticeV1>& notice) {
  if (!notice) return {};
  const std::string& w = notice->waybill_no;
  switch (notice->state) {
    case PrintCheckAnswerStateV1::SUBMITTING:
      return "正在提交运单 " + w + " 的核对结果…";
    case PrintCheckAnswerStateV1::APPLIED:
      if (notice->outcome == PrintCheckOutcomeV1::NOT_OUTPUT) {
        return "运单 " + w + " 已确认未出纸，设备将用同一运单号重新打印并回填";
      }
      return "运单 " + w + " 已确认出纸，设备将继续回填";
    case PrintCheckAnswerStateV1::ALREADY_RESOLVED: {
      // Without an outcome the notice only says the check was handled elsewhere. With one, it
      // names which answer was recorded.
      const char* how = !notice->outcome                                      ? "已处理"
                        : *notice->outcome == PrintCheckOutcomeV1::NOT_OUTPUT ? "未出纸"
                                                                              : "已出纸";
      return "运单 " + w + " 已在其他地方核对：" + how;
    }
    case PrintCheckAnswerStateV1::FAILED:
      return "运单 " + w + " 提交失败，请检查网络后重试";
  }
  // Reached only for a state outside the four cases, and then no notice is shown.
  return {};
}

// True only when some check's attemptId is missing from `known`, so a shorter list never counts as
// new. With known {a, b}, the list {b} gives false and {b, c} gives true.
bool brings_new_check(const std::vector<std::string>& known, const std::vector<ShippingPrintCheckV1>& checks) {
  return std::any_of(checks.begin(), checks.end(), [&](const ShippingPrintCheckV1& check) {
    return std::find(known.begin(), known.end(), check.attempt_id) == known.end();
  });
}

// A notice for another attempt, or an APPLIED, ALREADY_RESOLVED or FAILED one, leaves the answer
// buttons enabled.
bool answer_in_flight(const std::optional<PrintCheckNoticeV1>& notice, std::string_view shown_attempt_id) {
  return notice && notice->attempt_id == shown_attempt_id && notice->state == PrintCheckAnswerStateV1::SUBMITTING;
}

}  // namespace brenvia::bridge::view
