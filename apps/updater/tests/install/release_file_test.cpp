// The release file this build made: named after the build's one version (the one the cloud headers carry), and
// made of stripped programs, each linked to its debug file that stays in the build folder.
#include <gtest/gtest.h>

#include "agent-core/build_config.hpp"
#include "install/release_package.hpp"
#include "install_test_support.hpp"

namespace brenvia::updater::test {
namespace {

using namespace std::chrono_literals;

const std::string kReleaseName = "BrenviaAgent-Setup-" + std::string(build::kProductVersion) + "-x64";

TEST(ReleaseFile, IsNamedAfterTheBuildsVersion) {
  // The version every installed site reports; changing it is a release of its own.
  EXPECT_EQ(build::kProductVersion, "0.1.20");
  EXPECT_TRUE(fs::is_regular_file(fs::path(BRENVIA_BINARY_DIR) / (kReleaseName + ".exe")));
}

// What readelf prints with `arguments` about `file`; empty when it fails.
std::string readelf(std::vector<std::string> arguments, const fs::path& file) {
  platform::ProcessOptions options;
  options.arguments = std::move(arguments);
  options.arguments.push_back(file.string());
  auto run = platform::run_process(BRENVIA_READELF, options, 60s);
  return run && run->status.success() ? run->standard_output.text : "";
}

TEST(ReleaseFile, CarriesStrippedProgramsLinkedToTheirDebugFiles) {
  const fs::path package = fs::path(BRENVIA_BINARY_DIR) / (kReleaseName + ".exe");
  const fs::path debug = fs::path(BRENVIA_BINARY_DIR) / (kReleaseName + "-debug");
  const test_peers::TempFolder root("release-file");
  auto source = open_package_source(package);
  ASSERT_TRUE(source) << source.error().text;
  ASSERT_TRUE(extract_release(*source, package, root / "release"));

  for (const char* program :
       {"vornpanel", "vornhost", "vornsetup", "vornrefit", "vornrefit-setup", "renderer/pdf-engine.so"}) {
    SCOPED_TRACE(program);
    const fs::path copy = root / "release" / program;
    const std::string sections = readelf({"-S", "-W"}, copy);
    ASSERT_NE(sections.find(".text"), std::string::npos);
    EXPECT_EQ(sections.find(".debug_"), std::string::npos);
    EXPECT_EQ(sections.find(".symtab"), std::string::npos);
    const std::string debug_name = copy.filename().string() + ".debug";
    EXPECT_NE(readelf({"--string-dump=.gnu_debuglink"}, copy).find(debug_name), std::string::npos);
    EXPECT_NE(readelf({"-S", "-W"}, debug / debug_name).find(".debug_info"), std::string::npos);
  }
}

}  // namespace
}  // namespace brenvia::updater::test
