// Reading shipping records on each road the product reads them on, and editing a fixture text.
//   on_value: the cloud's reply data, parsed whole into a free value (a repeated key keeps its later value)
//   on_held:  a control-pipe body held before its kind (repeated keys kept, so refused)
//   on_text:  straight from the text
#pragma once

#include "agent-core/result.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/tree.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvia::testing {

template <class T>
Result<T, json::Error> on_value(std::string_view text) {
  auto tree = json::parse_tree_l(text);
  if (!tree) return fail(std::move(tree).error());
  return json::from_tree<T>(*tree);
}

template <class T>
Result<T, json::Error> on_held(std::string_view text) {
  auto tree = json::parse_tree_k(text);
  if (!tree) return fail(std::move(tree).error());
  return json::from_tree<T>(*tree, json::ReadPath::buffered);
}

template <class T>
Result<T, json::Error> on_text(std::string_view text) {
  return json::from_json<T>(text);
}

// "ok", or the refusal's developer text.
template <class T>
std::string outcome(const Result<T, json::Error>& r) {
  return r ? std::string("ok") : r.error().message();
}

// The written form, or the writer's failure text.
template <class T>
std::string written(const T& value) {
  auto text = json::to_json(value);
  return text ? *text : "write failed: " + text.error().message();
}

// `text` with the member at `path` (object keys, or array positions written as digits) set to the JSON
// `value`, or removed when none. The result's object members come out sorted; the readers do not care.
inline std::string edited(std::string_view text, const std::vector<std::string>& path,
                          std::optional<std::string_view> value) {
  auto root = json::parse_tree_l(text);
  if (!root || path.empty()) return "edit failed";
  json::CanonicalTree* node = &*root;
  for (std::size_t i = 0; i + 1 < path.size(); ++i) {
    const std::string& step = path[i];
    if (auto* array = node->as_array()) {
      node = &array->at(std::stoul(step));
    } else if (auto* object = node->as_object()) {
      json::CanonicalTree* next = nullptr;
      for (auto& [key, child] : *object) {
        if (key == step) next = &child;
      }
      if (next == nullptr) return "edit failed";
      node = next;
    } else {
      return "edit failed";
    }
  }
  auto* object = node->as_object();
  if (object == nullptr) return "edit failed";
  json::CanonicalTree::Object members;
  for (auto& member : *object) {
    if (member.first != path.back()) members.push_back(std::move(member));
  }
  if (value) {
    auto parsed = json::parse_tree_l(*value);
    if (!parsed) return "edit failed";
    members.emplace_back(path.back(), std::move(*parsed));
  }
  *node = json::CanonicalTree(std::move(members));
  auto out = json::write_tree(*root);
  return out ? *out : "edit failed";
}

}  // namespace brenvia::testing
