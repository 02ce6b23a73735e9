/*
 * Checks how the print-profile storage carries a per-user legacy state over into the machine file,
 * working through the PrintProfileTest fixture's storage_, its host_ lookup fields and its
 * legacy_file() and machine_file() paths. The legacy path comes from a configured user's SID
 * through host_ and legacy_print_profile_path, with environment references in the profile folder
 * expanded first. Loads, reads, activation and staging consult that path while no machine file
 * exists, and stop once one is written. The cases cover a clean carry-over, inconsistent or empty
 * legacy states, every way the lookup can fail or find nothing, links anywhere on the path, and a
 * FIFO in place of the file. Two tests without the fixture pin expand_environment_text and the
 * default host's mapping of Unix user SIDs to home folders.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "agent-windows/print_profile_storage.hpp"
#include "peers/print_profile_storage_test_support.hpp"

namespace brenvia::windows {
namespace {

using testing::PrintProfileTest;
using testing::revision;

// Builds a legacy state for the cases below. The active profile always comes from revision 2
// whatever applied says, and the pending revision is 3 built on 2. So legacy_state(2, true, true)
// is consistent, while legacy_state(0, true, false) pairs version 0 with content.
LocalPrintProfileStateV1 legacy_state(std::optional<std::uint32_t> applied, bool active, bool pending) {
  LocalPrintProfileStateV1 state;
  state.applied_version = applied;
  if (active) state.active_profile = revision(2, 0, "Legacy-Queue").profile;
  if (pending) state.pending_revision = revision(3, 2, "Legacy-Pending");
  return state;
}

TEST_F(PrintProfileTest, LegacyProfileIsCarriedOverOnceAndLeftAsItWas) {
  configure_user();
  const LocalPrintProfileStateV1 legacy = legacy_state(2, true, true);
  // The leading space and trailing newline make the file differ from any compact serialization, so
  // the byte-for-byte check at the end can only pass if the file was never rewritten; they also
  // show that the reader accepts surrounding whitespace.
  const std::string legacy_text = std::string(" ") + *legacy.serialize() + "\n";
  testing::write_file(legacy_file(), legacy_text);

  // The first read carries the state over. It answers with the legacy applied version 2 and its
  // profile, and the machine file now holds the whole legacy state, pending revision 3 included.
  EXPECT_EQ(storage_.read_active_print_profile().value(), (ActivePrintProfile{2, *legacy.active_profile}));
  EXPECT_EQ(machine_state(), legacy);
  // From now on the machine file decides; the legacy file is never changed.
  ASSERT_TRUE(storage_.activate_pending_print_profile(3));
  EXPECT_EQ(storage_.load_print_profile_state().value(), 3u);
  EXPECT_EQ(testing::read_file(legacy_file()), legacy_text);
}

// Each case writes one legacy state and then tries loading and staging. The three inconsistent
// states fail every entry point, while a profile without a version and an empty state both read as
// nothing carried.
TEST_F(PrintProfileTest, LegacyStatesThatCannotBeCarried) {
  configure_user();
  struct Case {
    const char* what;
    LocalPrintProfileStateV1 state;
    const char* error;  // nullptr: nothing carried, the state reads as empty
  };
  const Case cases[] = {
      {"applied version 0 with a profile", legacy_state(0, true, false),
       "Legacy print profile has inconsistent version/content."},
      {"applied version without profile", legacy_state(2, false, false),
       "Legacy print profile has inconsistent version/content."},
      {"pending beside a profile without version", legacy_state(std::nullopt, true, true),
       "Legacy print profile has inconsistent version/content."},
      {"only a profile", legacy_state(std::nullopt, true, false), nullptr},
      {"empty", legacy_state(std::nullopt, false, false), nullptr},
  };
  // Error cases leave no machine file and the other branch deletes the one staging created, so
  // each case starts with only the legacy file in place.
  for (const Case& c : cases) {
    testing::write_file(legacy_file(), *c.state.serialize());
    auto loaded = storage_.load_print_profile_state();
    // Staging revision 9 on baseline 0 is tried in every case, so it also shows what a legacy
    // state does to a staging call: StorageFailed for an inconsistent state, Stored when nothing
    // was applied.
    auto staged = storage_.store_pending_print_profile_revision(revision(9, 0));
    if (c.error != nullptr) {
      ASSERT_FALSE(loaded) << c.what;
      EXPECT_EQ(loaded.error(), testing::failure_of(c.error)) << c.what;
      EXPECT_EQ(storage_.read_active_print_profile().error(), testing::failure_of(c.error)) << c.what;
      EXPECT_EQ(storage_.activate_pending_print_profile(3).error(), testing::failure_of(c.error)) << c.what;
      EXPECT_EQ(staged, PendingRevisionOutcome::StorageFailed) << c.what;
      EXPECT_FALSE(std::filesystem::exists(machine_file())) << c.what;
    } else {
      EXPECT_EQ(loaded.value(), std::nullopt) << c.what;
      // Staging writes the machine file, after which the legacy file is no longer consulted.
      EXPECT_EQ(staged, PendingRevisionOutcome::Stored) << c.what;
      // The staged machine file has no active profile, so a legacy profile without a version is
      // dropped rather than carried.
      EXPECT_FALSE(machine_state().active_profile.has_value()) << c.what;
      std::filesystem::remove(machine_file());
    }
  }
  // A truncated legacy file is reported with the same text the machine file's own parse failures
  // use, not with a legacy-specific text.
  testing::write_file(legacy_file(), "{\"appliedVersion\":");
  EXPECT_EQ(storage_.load_print_profile_state().error(), testing::failure_of("本机打印配置文件无效。"));
}

// No user is configured here; each case drives host_ directly. The legacy file at the fixture's
// usual place exists throughout, so cases that resolve to no path show that the storage then
// ignores it and loads nothing.
TEST_F(PrintProfileTest, LegacyLookupFailuresAndAbsences) {
  testing::write_file(legacy_file(), *legacy_state(2, true, false).serialize());
  struct Case {
    const char* what;
    std::optional<std::string> sid;
    std::optional<std::string> record_error;
    std::optional<std::string> profile_text;
    const char* error;  // nullptr: no legacy file
  };
  const std::string home = home_.path().string();
  // A null error means the lookup succeeds with no path: no configured user, no profile for the
  // SID, or a profile folder without the legacy folder. Malformed SIDs, relative or unexpandable
  // folders, non-UTF-8 bytes and a 4096-character path all fail, and the load fails with the same
  // error.
  const Case cases[] = {
      {"no configuring user", std::nullopt, std::nullopt, home, nullptr},
      {"unreadable record", std::nullopt, "已保存的配置用户记录无效。", home, "已保存的配置用户记录无效。"},
      {"SID too short", "S-1", std::nullopt, home, "Invalid configured user SID."},
      {"SID with a letter", "S-1-5-x", std::nullopt, home, "Invalid configured user SID."},
      {"no profile for the SID", "S-1-5-18", std::nullopt, std::nullopt, nullptr},
      {"relative profile folder", "S-1-22-1-1000", std::nullopt, "home/user", "Windows profile directory must be absolute."},
      {"unset variable", "S-1-22-1-1000", std::nullopt, "%BRENVIA_TEST_UNSET%/x", "Cannot expand Windows profile directory."},
      {"lone percent sign", "S-1-22-1-1000", std::nullopt, home + "/100%", "Cannot expand Windows profile directory."},
      {"not UTF-8", "S-1-22-1-1000", std::nullopt, home + "/\xff", "Invalid Windows profile directory."},
      {"too long", "S-1-22-1-1000", std::nullopt, "/" + std::string(4095, 'h'), "Invalid Windows profile directory."},
      {"no legacy folder", "S-1-22-1-1000", std::nullopt, (home_.path() / "elsewhere").string(), nullptr},
  };
  // Keeps the variable named in the unset-variable case absent for the whole loop.
  testing::EnvOverride unset("BRENVIA_TEST_UNSET", std::nullopt);
  for (const Case& c : cases) {
    host_.sid = c.sid;
    host_.record_error = c.record_error;
    host_.profile_text = c.profile_text;
    auto path = legacy_print_profile_path(host_);
    if (c.error != nullptr) {
      ASSERT_FALSE(path) << c.what;
      EXPECT_EQ(path.error(), testing::failure_of(c.error)) << c.what;
      EXPECT_EQ(storage_.load_print_profile_state().error(), testing::failure_of(c.error)) << c.what;
    } else {
      // On an unexpected failure the message shows the lookup's error text.
      ASSERT_TRUE(path) << c.what << ": " << testing::text_of(path.error());
      EXPECT_EQ(*path, std::nullopt) << c.what;
      EXPECT_EQ(storage_.load_print_profile_state().value(), std::nullopt) << c.what;
    }
  }
}

// SystemDrive is pointed at the home folder's parent, so %SystemDrive%/<home name> expands back to
// the home folder. The lookup then lands on legacy_file(), whose applied version 2 loads.
TEST_F(PrintProfileTest, LegacyProfileFolderMayStartWithTheSystemDrive) {
  testing::EnvOverride drive("SystemDrive", home_.path().parent_path().string());
  host_.sid = "S-1-22-1-1000";
  host_.profile_text = "%SystemDrive%/" + home_.path().filename().string();
  testing::write_file(legacy_file(), *legacy_state(2, true, false).serialize());
  EXPECT_EQ(legacy_print_profile_path(host_).value(), legacy_file());
  EXPECT_EQ(storage_.load_print_profile_state().value(), 2u);
}

TEST_F(PrintProfileTest, LegacyLinksAreRefused) {
  configure_user();
  const auto real = home_.path() / "real";
  // The real file lies outside the PrintProfile folder and is reachable only through the links
  // made below.
  testing::write_file(real / "active.json", *legacy_state(2, true, false).serialize());
  // The file itself, then the PrintProfile folder, as a link.
  std::filesystem::create_directories(legacy_file().parent_path());
  std::filesystem::create_symlink(real / "active.json", legacy_file());
  EXPECT_EQ(storage_.load_print_profile_state().error(),
            testing::failure_of("Legacy print profile reparse points are not permitted."));
  std::filesystem::remove_all(legacy_file().parent_path());
  // With the folder replaced by a link to real, active.json is reachable only through that folder
  // link.
  std::filesystem::create_directory_symlink(real, legacy_file().parent_path());
  EXPECT_EQ(storage_.load_print_profile_state().error(),
            testing::failure_of("Legacy print profile reparse points are not permitted."));
  // Neither refusal created a machine file.
  EXPECT_FALSE(std::filesystem::exists(machine_file()));
}

TEST_F(PrintProfileTest, LegacyLinksAboveTheProfileFolderAreRefused) {
  configure_user();
  // The user moves the whole product folder, then the local application data, elsewhere behind a link: the
  // file is there, but reached only through the user's link.
  const auto product = legacy_file().parent_path().parent_path();
  const auto local = home_.path() / ".local";
  for (const auto& linked : {product, local}) {
    SCOPED_TRACE(linked.string());
    // Both folders are cleared before each case, so the previous case's link and moved folder do
    // not carry over.
    std::filesystem::remove_all(local);
    const auto elsewhere = home_.path() / "elsewhere";
    std::filesystem::remove_all(elsewhere);
    testing::write_file(legacy_file(), *legacy_state(2, true, false).serialize());
    // Moving the folder away and linking it back keeps legacy_file() reachable, which the
    // assertion checks before the load must refuse it.
    std::filesystem::rename(linked, elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, linked);
    ASSERT_TRUE(std::filesystem::exists(legacy_file()));
    EXPECT_EQ(storage_.load_print_profile_state().error(),
              testing::failure_of("Legacy print profile reparse points are not permitted."));
    EXPECT_FALSE(std::filesystem::exists(machine_file()));
  }
  // Swapped in after the check, a linked folder still fails the read instead of being followed.
  std::filesystem::remove_all(local);
  // elsewhere2 mirrors the share/<product folder>/PrintProfile layout under .local, so once .local
  // links to it, legacy_file() resolves through the link.
  testing::write_file(home_.path() / "elsewhere2" / "share" / storage::product_data_folder().filename() /
                          "PrintProfile" / "active.json",
                      *legacy_state(2, true, false).serialize());
  std::filesystem::create_directory_symlink(home_.path() / "elsewhere2", local);
  // Given kLegacyPrintProfileFolders, the read itself refuses the linked folder. The same read
  // without the folder list follows the link and succeeds, so the refusal comes from the folder
  // list passed to the read.
  EXPECT_FALSE(read_print_profile_state(legacy_file(), kLegacyPrintProfileFolders));
  EXPECT_TRUE(read_print_profile_state(legacy_file()));
}

TEST_F(PrintProfileTest, LegacyProfileThatIsAFifoFailsAtOnce) {
  configure_user();
  std::filesystem::create_directories(legacy_file().parent_path());
  // Opening a FIFO for reading with no writer can block in open, which is the wait this test must
  // not fall into.
  ASSERT_EQ(::mkfifo(legacy_file().c_str(), 0666), 0);
  // Run aside, so that a reader left waiting for a writer fails the test instead of holding it.
  auto loaded = std::async(std::launch::async, [&] { return storage_.load_print_profile_state(); });
  if (loaded.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Opening the write end without blocking releases a reader stuck in open, so the async task
    // can finish; otherwise the future's destructor would wait on the task.
    const int writer = ::open(legacy_file().c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    FAIL() << "reading the legacy profile waited on the FIFO";
  }
  auto result = loaded.get();
  ASSERT_FALSE(result);
  // The read fails with the bounded-read text instead of waiting, and no machine file appears.
  EXPECT_EQ(result.error(), testing::failure_of("Cannot read bounded print profile."));
  EXPECT_FALSE(std::filesystem::exists(machine_file()));
}

// Each %NAME% reference is replaced by the variable's value. An unset or empty variable, an empty
// name (%%) or an unmatched percent sign makes the whole call return nullopt, never a partly
// expanded text.
TEST(ExpandEnvironmentText, ReplacesEachReferenceOrFailsWhole) {
  testing::EnvOverride a("BRENVIA_TEST_A", "C:");
  testing::EnvOverride b("BRENVIA_TEST_B", "用户");
  testing::EnvOverride empty("BRENVIA_TEST_EMPTY", "");
  testing::EnvOverride unset("BRENVIA_TEST_UNSET", std::nullopt);
  struct Case {
    const char* text;
    std::optional<std::string> expanded;
  };
  const Case cases[] = {
      {"/home/plain", "/home/plain"},
      {"", ""},
      {"%BRENVIA_TEST_A%\\Users\\%BRENVIA_TEST_B%", "C:\\Users\\用户"},
      {"%BRENVIA_TEST_A%%BRENVIA_TEST_A%", "C:C:"},
      {"x%BRENVIA_TEST_UNSET%", std::nullopt},
      {"%BRENVIA_TEST_EMPTY%", std::nullopt},
      {"%%", std::nullopt},
      {"100%", std::nullopt},
      {"%BRENVIA_TEST_A%%", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_environment_text(c.text), c.expanded) << c.text;
}

// The default host turns an S-1-22-1-<uid> SID into that uid's home folder from the password
// database, checked here against root's entry.
TEST(PrintProfileHostDefaults, UnixUserSidsMapToHomeFolders) {
  const PrintProfileHost host;
  const passwd* root = ::getpwuid(0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(host.profile_image_path("S-1-22-1-0").value(), std::string(root->pw_dir));
  // Other SID authorities, an empty or non-numeric uid and uid 4000000000 all give no folder, as a
  // value rather than an error.
  for (const char* sid : {"S-1-5-18", "S-1-5-21-1-2-3-1001", "S-1-22-1-4000000000", "S-1-22-1-", "S-1-22-1-12x"}) {
    EXPECT_EQ(host.profile_image_path(sid).value(), std::nullopt) << sid;
  }
}

}  // namespace
}  // namespace brenvia::windows
