// What the status worker shares with the windows: the device name, the print-check state and the one pending
// answer, each behind a lock of its own (never two held at once; values are copied in and out).
#pragma once

#include "agent-protocol/service_background_status.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brenvia::bridge {

struct PrintCheckState {
  std::vector<ShippingPrintCheckV1> checks;
  std::uint32_t total = 0;
  std::optional<PrintCheckNoticeV1> notice;
  friend bool operator==(const PrintCheckState&, const PrintCheckState&) = default;
};

struct PrintCheckAnswer {
  std::string attempt_id;
  PrintCheckOutcomeV1 outcome = PrintCheckOutcomeV1::OUTPUT_CONFIRMED;
  friend bool operator==(const PrintCheckAnswer&, const PrintCheckAnswer&) = default;
};

class SharedWindowState {
 public:
  // The device name, or "未绑定设备" when the service named none.
  std::string read_device_name() const;
  void store_device_name(std::optional<std::string> name);

  PrintCheckState read_print_check_snapshot() const;
  // Replaces the state with the status's checks, total and notice when any differs; whether it did.
  bool store_print_checks(const ServiceBackgroundStatusV1& status);

  // The print-check window's answer; a newer one replaces one not sent yet.
  void queue_print_check_answer(std::string attempt_id, PrintCheckOutcomeV1 outcome);
  std::optional<PrintCheckAnswer> take_print_check_answer();
  // A failed answer goes back unless a newer one is waiting.
  void return_print_check_answer(PrintCheckAnswer answer);

 private:
  mutable std::mutex name_mutex_;
  std::optional<std::string> device_name_;
  mutable std::mutex checks_mutex_;
  PrintCheckState checks_;
  std::mutex answer_mutex_;
  std::optional<PrintCheckAnswer> answer_;
};

std::vector<std::string> attempt_ids_of_checks(const std::vector<ShippingPrintCheckV1>& checks);

}  // namespace brenvia::bridge
