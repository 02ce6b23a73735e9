// Reading a record from a buffered claim payload, as the payload trial reads it.
#pragma once

#include "agent-core/result.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/tree.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace brenvia::testing {

template <class T>
Result<T, json::Error> on_payload(std::string_view text) {
  auto tree = json::parse_tree_k(text);
  if (!tree) return fail(std::move(tree).error());
  return json::from_tree<T>(*tree, json::ReadPath::payload);
}

// The error text of a refused payload read; "" when it read.
template <class T>
std::string refusal(std::string_view text) {
  auto r = on_payload<T>(text);
  return r ? std::string() : r.error().message();
}

}  // namespace brenvia::testing
