// Shared by the ERP-side tests: password envelopes made by the independent Python implementation, and the
// wording of a reading error.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "agent-json/codec.hpp"

namespace brenvia::cloud::testing {

inline std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

// The JSON text of an envelope made by tests/peers/erp_envelope/make_envelope.py with these arguments
// (for example {"--token", t, "--scope", s, "--password", p}); empty on failure.
inline std::string python_envelope_json(const std::vector<std::string>& args) {
  std::string command = "python3 " + shell_quote(std::string(BRENVIA_SOURCE_DIR) + "/tests/peers/erp_envelope/make_envelope.py");
  for (const auto& arg : args) command += " " + shell_quote(arg);
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  if (pclose(pipe) != 0) {
    ADD_FAILURE() << "make_envelope.py failed";
    return {};
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The error code's text, or "" for a reading that succeeded.
template <class R>
std::string reading_error(const R& result) {
  return result ? std::string() : result.error().message();
}

}  // namespace brenvia::cloud::testing
