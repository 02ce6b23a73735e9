// How error texts name a number that stood where something else was expected.
#pragma once

#include <string>

#include "agent-json/reader.hpp"

namespace brenvia::json {

// "integer `5`", "integer `-1`", "floating point `1.5`"; long literals are cut short.
inline std::string describe_number(const Number& n) {
  constexpr std::size_t kLongest = 40;
  std::string text(n.text.substr(0, kLongest));
  if (n.text.size() > kLongest) text += "...";
  return (n.cls == Number::Class::other ? "floating point `" : "integer `") + text + "`";
}

}  // namespace brenvia::json
