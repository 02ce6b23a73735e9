// Fixtures for the print-profile storage tests: a ProgramData folder of its own, a host whose configuring user and
// profile folder the test chooses, and revisions to stage.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "agent-storage/local_store.hpp"
#include "agent-windows/print_profile_storage.hpp"
#include "peers/env_override.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::windows::testing {

using test_peers::EnvOverride;
using test_peers::TempFolder;

// What the storage and credential operations report on failure: LOCAL_CONFIGURATION_FAILED with the system's text.
inline AgentError failure_of(std::string text) {
  return AgentError::with_message(AgentErrorCode::LOCAL_CONFIGURATION_FAILED, std::move(text));
}
inline std::string text_of(const AgentError& error) { return error.message.value_or("(no message)"); }

// The configuring user and the profile folder are the test's; the folder securing is the real one.
class TestHost : public PrintProfileHost {
 public:
  Result<std::optional<std::string>, AgentError> read_configuring_user_record() const override {
    if (record_error) return fail(failure_of(*record_error));
    return sid;
  }
  Result<std::optional<std::string>, AgentError> profile_image_path(std::string_view) const override {
    return profile_text;
  }

  std::optional<std::string> sid;
  std::optional<std::string> record_error;
  std::optional<std::string> profile_text;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline DevicePrintProfileRevisionV1 revision(std::uint32_t version, std::uint32_t expected,
                                             std::string queue = "Label-Queue") {
  PrintTemplateProfileV1 t;
  t.official_template_code = "SF100";
  t.paper_id = 1;
  t.orientation = PrintOrientationV1::PORTRAIT;
  t.scale_percent = 100;
  t.horizontal_scale_percent = 100;
  t.completion_mode = PrintCompletionModeV1::STRICT_SPOOLER;
  return DevicePrintProfileRevisionV1{version, expected, PrintProfileV1{4, {PrinterBindingV1{"SF", queue, {t}}}}};
}

// A fresh ProgramData folder for every test.
class PrintProfileTest : public ::testing::Test {
 protected:
  std::filesystem::path machine_file() const { return storage::product_data_folder() / "PrintProfile" / "active.json"; }
  std::filesystem::path legacy_file() const {
    return home_.path() / ".local" / "share" / storage::product_data_folder().filename() / "PrintProfile" / "active.json";
  }
  LocalPrintProfileStateV1 machine_state() const {
    auto state = read_print_profile_state(machine_file());
    EXPECT_TRUE(state) << (state ? "" : text_of(state.error()));
    return state ? *state : LocalPrintProfileStateV1{};
  }
  void put_machine_state(const LocalPrintProfileStateV1& state) {
    std::filesystem::create_directories(machine_file().parent_path());
    ASSERT_TRUE(write_print_profile_state(machine_file(), state));
  }
  // Makes the test's home folder the configuring user's profile folder.
  void configure_user() {
    host_.sid = "S-1-22-1-1000";
    host_.profile_text = home_.path().string();
  }

  TempFolder data_;
  TempFolder home_;
  EnvOverride program_data_{"PROGRAMDATA", data_.path().string()};
  TestHost host_;
  PrintProfileStorage storage_{host_};
};

}  // namespace brenvia::windows::testing
