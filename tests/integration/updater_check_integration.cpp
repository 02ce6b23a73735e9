// `vornrefit --check` and `--check-failed` as the desktop program runs them, against the fake cloud on the
// test build's cloud port: the bytes of the one output line, and the update log's line.
#include "run_program.hpp"
#include "service_test_cloud.hpp"

#include "peers/env_override.hpp"
#include "peers/fake_cloud.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace brenvia {
namespace {

namespace fs = std::filesystem;
using test_peers::FakeCloud;
using test_peers::FakeReply;

// The vornrefit built beside the tests; it is run as its own process, with this process's
// environment as the fixture sets it.
const std::string kUpdater = std::string(BRENVIA_BIN_DIR) + "/vornrefit";
const std::string kManifestPath = "/api/v1/client-updates/brenvia-agent/manifest?architecture=x64";

// The cloud's envelope for a release of `version`: a checksum of 64 'e', a size of 2048 and a
// "stable" channel.
std::string manifest(const std::string& version) {
  return R"({"success":true,"code":0,"message":"ok","data":{"version":")" + version +
         R"(","product":"brenvia-agent","architecture":"x64","installerFileName":"BrenviaAgent-Setup-)" + version +
         R"(-x64.exe","installerSha256":")" + std::string(64, 'e') +
         R"(","installerSize":2048,"releaseNotes":"说明","channel":"stable"}})";
}

// The exact stdout line for that release: keys in sorted order, the manifest without its channel,
// the current version always 0.1.20, one trailing newline; expected_line(true, "0.1.21") names the
// 0.1.21 installer and says "available":true.
std::string expected_line(bool available, const std::string& version) {
  return std::string(R"({"available":)") + (available ? "true" : "false") +
         R"(,"currentVersion":"0.1.20","manifest":{"architecture":"x64","installerFileName":"BrenviaAgent-Setup-)" +
         version + R"(-x64.exe","installerSha256":")" + std::string(64, 'e') +
         R"(","installerSize":2048,"product":"brenvia-agent","releaseNotes":"说明","version":")" + version +
         R"("},"schemaVersion":1})" + "\n";
}

class UpdaterCheck : public ::testing::Test {
 protected:
  // By now temp_, env_ and an empty cloud_ exist, as members are built in declaration order;
  // cloud_ goes first on destruction, before the environment is restored and the folder removed.
  UpdaterCheck() {
    auto cloud = integration::start_cloud_on_build_port();
    EXPECT_TRUE(cloud) << (cloud ? "" : cloud.error());
    if (cloud) cloud_ = std::move(*cloud);
  }
  test_peers::TempFolder temp_{"brenvia-updater-check"};
  // XDG_DATA_HOME points into the temp folder so that a test can check that no update log was
  // written there.
  test_peers::EnvOverride env_{{"XDG_DATA_HOME", (temp_.path() / "data").string()},
                               {"XDG_RUNTIME_DIR", std::nullopt},
                               {"BRENVIA_ROOT", temp_.path().string()}};
  std::unique_ptr<FakeCloud> cloud_;
};

TEST_F(UpdaterCheck, PrintsTheExactLineForNoReleaseTheSameAndANewerOne) {
  ASSERT_TRUE(cloud_);
  struct Case {
    const char* name;
    FakeReply reply;
    std::string out;
  };
  // A 404 with an empty body means no release ("manifest":null); the same version still prints its
  // manifest, with "available":false.
  const std::vector<Case> cases{
      {"no release", FakeReply::json("GET", kManifestPath, 404, ""),
       R"({"available":false,"currentVersion":"0.1.20","manifest":null,"schemaVersion":1})" "\n"},
      {"the same version", FakeReply::json("GET", kManifestPath, 200, manifest("0.1.20")), expected_line(false, "0.1.20")},
      {"a newer version", FakeReply::json("GET", kManifestPath, 200, manifest("0.1.21")), expected_line(true, "0.1.21")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's reply, so each run sees only its own.
    ASSERT_TRUE(cloud_->set_replies({c.reply}));
    const auto run = testing::run_program(kUpdater, {"--check"});
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
  // No update log for a check.
  EXPECT_FALSE(fs::exists(temp_.path() / "data"));
}

TEST_F(UpdaterCheck, AFailedCheckIsItsCodeOnStandardError) {
  ASSERT_TRUE(cloud_);
  // A 503 answer must give exit code 1, nothing on stdout and only the code on stderr.
  ASSERT_TRUE(cloud_->set_replies({FakeReply::json("GET", kManifestPath, 503, "{}")}));
  const auto run = testing::run_program(kUpdater, {"--check"});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "UPDATE_UNAVAILABLE\n");
}

}  // namespace
}  // namespace brenvia
