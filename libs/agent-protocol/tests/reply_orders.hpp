// One body put into a full control-pipe reply in every order a client may meet it, read through the
// clients' entry, and what the reader made of it said in one comparable line.
//   every_order("ERROR", body)             {"kind":..,"response":body} and {"response":body,"kind":..}
//   every_shipping_order("SHIPMENT", body) the same at both levels of a SHIPPING result: four replies
#pragma once

#include "agent-json/error.hpp"
#include "agent-protocol/machine_control_pipe_records.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::testing {

enum class Order : std::uint8_t { kind_first, body_first };

// {"kind":"<kind>","response":<body>} in the given order.
inline std::string kind_and_body(std::string_view kind, std::string_view body, Order order) {
  const std::string k = "\"kind\":\"" + std::string(kind) + "\"";
  const std::string r = "\"response\":" + std::string(body);
  return "{" + (order == Order::kind_first ? k + "," + r : r + "," + k) + "}";
}

inline std::string reply_around(std::string_view result) {
  return R"({"protocolVersion":1,"result":)" + std::string(result) + "}";
}

struct PlacedReply {
  std::string text;
  bool body_first = false;  // at some level the body came before its kind: it is read from a held tree
};

inline std::vector<PlacedReply> every_order(std::string_view kind, std::string_view body) {
  return {{reply_around(kind_and_body(kind, body, Order::kind_first)), false},
          {reply_around(kind_and_body(kind, body, Order::body_first)), true}};
}

inline std::vector<PlacedReply> every_shipping_order(std::string_view shipping_kind, std::string_view body) {
  std::vector<PlacedReply> out;
  for (Order inner : {Order::kind_first, Order::body_first}) {
    const std::string shipping = kind_and_body(shipping_kind, body, inner);
    for (Order outer : {Order::kind_first, Order::body_first}) {
      out.push_back({reply_around(kind_and_body("SHIPPING", shipping, outer)),
                     inner == Order::body_first || outer == Order::body_first});
    }
  }
  return out;
}

// "ok", or the error's kind and what it names: the key, the count with the expected text, the expected
// text, or the syntax error. Positions are left out: only the text road has them.
inline std::string verdict(const json::Error& e) {
  std::string out(json::error_kind_text(e.kind));
  switch (e.kind) {
    case json::ErrorKind::unknown_field:
    case json::ErrorKind::duplicate_field:
    case json::ErrorKind::missing_field:
    case json::ErrorKind::unknown_variant: return out + " " + e.name;
    case json::ErrorKind::invalid_length: return out + " " + std::to_string(e.count) + " " + e.expected;
    case json::ErrorKind::invalid_type:
    case json::ErrorKind::invalid_value:
    case json::ErrorKind::custom: return out + " " + e.expected;
    case json::ErrorKind::syntax: return out + " " + std::string(json::syntax_error_text(e.syntax));
    default: return out;
  }
}

template <class T>
std::string verdict(const Result<T, json::Error>& r) {
  return r ? std::string("ok") : verdict(r.error());
}

}  // namespace brenvia::testing
