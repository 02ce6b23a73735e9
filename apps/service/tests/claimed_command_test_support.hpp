// Claimed commands for the cycle and execution tests, made the way the cloud sends them: a claim reply's JSON read
// by the real claim reader, so payloads, kinds and unreadable items are what the worker would see.
#pragma once

#include "agent-json/codec.hpp"
#include "agent-protocol/device_command_kind.hpp"
#include "agent-protocol/device_command_records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace brenvia::service::testing {

inline constexpr std::string_view kRendererKeyJson =
    R"({"providerCode":"SF","officialTemplateCode":"T1","paperSpecKey":"76x130","layoutVersion":1,)"
    R"("inputContractVersion":1,"fontVersion":1})";

// The JSON of one claim item; `expected_run` is written as given (a JSON value, "null" for none).
inline std::string claim_item_json(std::string_view command_id, MiddlewareDeviceCommandKind kind,
                                   std::string_view payload, std::string_view expected_run = "null") {
  return std::string(R"({"commandId":")") + std::string(command_id) + R"(","requestId":"Q-)" +
         std::string(command_id) + R"(","kind":")" + std::string(middleware_device_command_kind_text(kind)) +
         R"(","expectedRunId":)" + std::string(expected_run) + R"(,"payload":)" + std::string(payload) +
         R"(,"expiresAt":"2026-12-14T08:10:00Z"})";
}

// A claim reply holding exactly these item texts (comma-joined by the caller).
inline MiddlewareDeviceCommandClaimOutV1 claim_reply(std::string_view items_json) {
  auto read = json::from_json<MiddlewareDeviceCommandClaimOutV1>(std::string(R"({"items":[)") +
                                                                 std::string(items_json) + R"(],"serverTime":"T"})");
  EXPECT_TRUE(read) << items_json;
  return read ? std::move(*read) : MiddlewareDeviceCommandClaimOutV1{};
}

// One readable claimed item.
inline MiddlewareDeviceCommandClaimItemV1 claimed(std::string_view command_id, MiddlewareDeviceCommandKind kind,
                                                  std::string_view payload,
                                                  std::optional<std::string_view> expected_run = std::nullopt) {
  const std::string expected = expected_run ? "\"" + std::string(*expected_run) + "\"" : std::string("null");
  auto reply = claim_reply(claim_item_json(command_id, kind, payload, expected));
  EXPECT_EQ(reply.items.readable.size(), 1u) << payload;
  return reply.items.readable.empty() ? MiddlewareDeviceCommandClaimItemV1{} : reply.items.readable.front();
}

}  // namespace brenvia::service::testing
