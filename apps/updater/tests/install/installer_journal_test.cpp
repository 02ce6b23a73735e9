/*
 * Tests the installer's transaction journal from text to disk. serialize_journal must give exact,
 * repeatable bytes for a known journal, and parse_journal must read them back equal; a table of
 * altered texts sorts inputs into accepted, damaged and unsupported. write_journal and
 * read_journal are then run on real files in a temporary folder: missing folders are created, a
 * failed replace keeps the old file, and files with loose modes, links or another owner read as
 * damaged. Last, read_layout_journal is run against a layout under an overridden root and accepts
 * only journals whose three folders match that layout.
 */
#include "install/installer_journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <gtest/gtest.h>

#include "agent-windows/service_registration.hpp"
#include "peers/env_override.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::updater {
namespace {

namespace fs = std::filesystem;
using windows::SavedAbsent;
using windows::SavedPresent;
using windows::SavedUnavailable;

// An update cut off while the installation folder is exchanged.
Journal worked_example() {
  Journal journal;
  journal.operation = JournalOperation::Install;
  journal.state = JournalState::Applying;
  journal.install_root = "/opt/Brenvia/Agent";
  journal.staging = "/opt/Brenvia/Agent.setup";
  journal.backup = "/opt/Brenvia/Agent.previous";
  journal.had_previous_install = true;
  journal.service_was_running = true;
  // The record's fields are a program path with embedded quotes, a display name with non-ASCII
  // text, start type 2 and a rule text with line breaks, so the writer must escape quotes and
  // newlines while keeping UTF-8 as is, exactly as kWorkedExampleBytes shows.
  journal.previous_service = ServiceRecord{"\"/opt/Brenvia/Agent/vornhost\"", "Brenvia Vornhost [正式环境]", 2,
                                           "polkit.addRule(function (action, subject) {\n});\n"};
  journal.previous_registration.user_sid = "S-1-22-1-1000";
  // A SavedPresent value is written as an object with a single "Present" key, while SavedAbsent
  // and SavedUnavailable become bare strings, as the fresh-journal test checks.
  journal.previous_registration.run_value = SavedPresent{"\"/opt/Brenvia/Agent/vornpanel\""};
  journal.previous_registration.startup_user_sid = SavedPresent{"S-1-22-1-1000"};
  // The journal stops with StopRuntime done and SwapDirectory still pending, which is the cut-off
  // moment the example stands for.
  journal.pending = JournalStep::SwapDirectory;
  journal.completed = {JournalStep::StopRuntime};
  return journal;
}

// The exact expected output: two-space indentation, keys in this order, escaped quotes and
// newlines, and no line break after the closing brace. Any change to the writer's layout breaks
// the byte comparisons in this file.
constexpr std::string_view kWorkedExampleBytes = R"({
  "schema_version": 1,
  "operation": "Install",
  "state": "Applying",
  "install_root": "/opt/Brenvia/Agent",
  "staging": "/opt/Brenvia/Agent.setup",
  "backup": "/opt/Brenvia/Agent.previous",
  "had_previous_install": true,
  "service_was_running": true,
  "previous_service": {
    "binary_path": "\"/opt/Brenvia/Agent/vornhost\"",
    "display_name": "Brenvia Vornhost [正式环境]",
    "start_type": 2,
    "dacl_sddl": "polkit.addRule(function (action, subject) {\n});\n"
  },
  "previous_registration": {
    "user_sid": "S-1-22-1-1000",
    "run_value": {
      "Present": "\"/opt/Brenvia/Agent/vornpanel\""
    },
    "startup_user_sid": {
      "Present": "S-1-22-1-1000"
    }
  },
  "pending": "SwapDirectory",
  "completed": [
    "StopRuntime"
  ]
})";

TEST(InstallerJournal, WorkedExampleHasItsExactBytesAndReadsBack) {
  auto text = serialize_journal(worked_example());
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, kWorkedExampleBytes);
  // The second argument is the path that error texts name, as the read-rules cases show.
  auto back = parse_journal(*text, "/j");
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, worked_example());
}

TEST(InstallerJournal, FreshJournalWritesNullsAndAnEmptyList) {
  Journal journal;
  journal.install_root = "/r";
  journal.staging = "/r.setup";
  journal.backup = "/r.previous";
  // In order, the three members are: user_sid null, run_value Unavailable and startup_user_sid
  // Absent.
  journal.previous_registration = {std::nullopt, SavedUnavailable{}, SavedAbsent{}};
  auto text = serialize_journal(journal);
  ASSERT_TRUE(text);
  // A default journal has no previous service and no pending step, and these must be written as
  // JSON null; the empty completed list must be written as [].
  EXPECT_NE(text->find("\"previous_service\": null,\n"), std::string::npos);
  EXPECT_NE(text->find("\"user_sid\": null,\n    \"run_value\": \"Unavailable\",\n    \"startup_user_sid\": \"Absent\"\n"),
            std::string::npos);
  EXPECT_NE(text->find("\"pending\": null,\n  \"completed\": []\n}"), std::string::npos);
}

// The worked example with one member's text replaced (or the whole text, when `from` is empty).
std::string variant_of(std::string_view from, std::string_view to) {
  std::string text(kWorkedExampleBytes);
  // An empty `from` returns `to` as the whole text, which is how the empty-file, byte-order-mark
  // and trailing-byte cases are built.
  if (from.empty()) return std::string(to);
  const auto at = text.find(from);
  // A fragment that is not found fails the test, so a mistyped case cannot quietly test the
  // unaltered example instead.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

struct ReadCase {
  const char* name;
  std::string text;
  // States which outcome parse_journal must give: success, the damaged-journal message, or the
  // unsupported-version message.
  enum { ok, damaged, unsupported } expect;
};

TEST(InstallerJournal, ReadRules) {
  // The UTF-8 byte-order mark is prepended in the last case, and the parser must treat that text
  // as damaged.
  const std::string bom = "\xEF\xBB\xBF";
  // Only schema version 2 is unsupported; -1 and 1.5 are damaged, as is a start type of 4294967296
  // (2^32, one past the u32 range). pending and previous_service may be missing but completed may
  // not. Unknown keys are skipped at every level, whereas a repeated key, an enum in another case,
  // a bare "Present" or a null previous_registration makes the text damaged. Trailing whitespace
  // is accepted, but any other trailing byte is not.
  const std::vector<ReadCase> cases = {
      {"empty file", variant_of("", ""), ReadCase::damaged},
      {"empty object", variant_of("", "{}"), ReadCase::damaged},
      {"version 2", variant_of("\"schema_version\": 1", "\"schema_version\": 2"), ReadCase::unsupported},
      {"version -1", variant_of("\"schema_version\": 1", "\"schema_version\": -1"), ReadCase::damaged},
      {"version 1.5", variant_of("\"schema_version\": 1", "\"schema_version\": 1.5"), ReadCase::damaged},
      {"start type beyond u32", variant_of("\"start_type\": 2", "\"start_type\": 4294967296"), ReadCase::damaged},
      {"no pending, no previous_service", R"({"schema_version":1,"operation":"Uninstall","state":"RolledBack",
         "install_root":"/r","staging":"/r.setup","backup":"/r.previous","had_previous_install":true,
         "service_was_running":false,"previous_registration":{"run_value":"Absent","startup_user_sid":"Absent"},
         "completed":[]})", ReadCase::ok},
      {"no completed", variant_of(",\n  \"completed\": [\n    \"StopRuntime\"\n  ]", ""), ReadCase::damaged},
      {"unknown keys at every level",
       variant_of("\"start_type\": 2,", "\"start_type\": 2, \"x\": [1],").replace(1, 0, "\"extra\": {\"a\": 1},"),
       ReadCase::ok},
      {"key twice", variant_of("\"state\": \"Applying\",", "\"state\": \"Applying\", \"state\": \"Applying\","),
       ReadCase::damaged},
      {"key twice inside the service", variant_of("\"start_type\": 2,", "\"start_type\": 2, \"start_type\": 2,"),
       ReadCase::damaged},
      {"enum in other case", variant_of("\"Applying\"", "\"applying\""), ReadCase::damaged},
      {"bare Present", variant_of("\"run_value\": {\n      \"Present\": \"\\\"/opt/Brenvia/Agent/vornpanel\\\"\"\n    }",
                                  "\"run_value\": \"Present\""),
       ReadCase::damaged},
      {"Present with empty text", variant_of("\"Present\": \"S-1-22-1-1000\"", "\"Present\": \"\""), ReadCase::ok},
      {"previous_registration null",
       variant_of("\"previous_registration\": {", "\"previous_registration\": null, \"x\": {"), ReadCase::damaged},
      {"trailing line break", variant_of("", std::string(kWorkedExampleBytes) + "\r\n \t"), ReadCase::ok},
      {"trailing other character", variant_of("", std::string(kWorkedExampleBytes) + "x"), ReadCase::damaged},
      {"byte-order mark", variant_of("", bom + std::string(kWorkedExampleBytes)), ReadCase::damaged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = parse_journal(c.text, "/data/Installation/transaction.json");
    switch (c.expect) {
      case ReadCase::ok: EXPECT_TRUE(read) << read.error().text; break;
      case ReadCase::damaged:
        ASSERT_FALSE(read);
        // The damaged message ends with the exact path that was passed in.
        EXPECT_EQ(read.error().text, "安装事务记录已损坏，无法自动恢复：/data/Installation/transaction.json");
        break;
      case ReadCase::unsupported:
        ASSERT_FALSE(read);
        // The unsupported message carries the version that was read (2) together with the path.
        EXPECT_EQ(read.error().text, "安装事务记录版本不受支持（2）：/data/Installation/transaction.json");
        break;
    }
  }
  // A Present value with empty text must keep its empty string and not be read as Absent.
  auto empty_present = parse_journal(variant_of("\"Present\": \"S-1-22-1-1000\"", "\"Present\": \"\""), "/j");
  ASSERT_TRUE(empty_present);
  EXPECT_EQ(empty_present->previous_registration.startup_user_sid, windows::SavedRegistryValue(SavedPresent{""}));
}

void write_text(const fs::path& path, std::string_view text) {
  // Binary mode writes the bytes unchanged, so the planted copy matches kWorkedExampleBytes byte
  // for byte.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(InstallerJournal, WriteCreatesTheFoldersAndIsByteStable) {
  test_peers::TempFolder root("journal");
  const fs::path path = root / "data/Installation/transaction.json";
  // Neither data nor Installation exists yet, so write_journal must create both folders.
  ASSERT_TRUE(write_journal(path, worked_example()));
  std::ifstream in(path, std::ios::binary);
  const std::string first((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(first, kWorkedExampleBytes);
  // Writing the same journal again must produce the identical bytes.
  ASSERT_TRUE(write_journal(path, worked_example()));
  std::ifstream again(path, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), first);

  // The outer result reports errors; the inner optional is empty when no file exists, as the last
  // line of this test checks.
  auto read = read_journal(path);
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, worked_example());
  EXPECT_FALSE(*read_journal(root / "data/Installation/none.json"));
}

TEST(InstallerJournal, FailedReplaceLeavesTheOldJournal) {
  test_peers::TempFolder root("journal");
  const fs::path path = root / "Installation/transaction.json";
  ASSERT_TRUE(write_journal(path, worked_example()));
  // A folder in the journal's place stops the rename.
  const fs::path blocked = root / "Installation/blocked.json";
  fs::create_directories(blocked / "inside");
  auto written = write_journal(blocked, worked_example());
  ASSERT_FALSE(written);
  // A prefix check, since the system error detail that follows the path varies.
  EXPECT_EQ(written.error().text.rfind("保存安装事务记录失败：" + blocked.string() + "（Win32 ", 0), 0u)
      << written.error().text;
  // The journal already saved under the other name in the same folder is untouched by the failed
  // write.
  EXPECT_EQ(**read_journal(path), worked_example());
  // Nothing but the two names is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root / "Installation")) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"blocked.json", "transaction.json"}));

  Journal bad = worked_example();
  // The byte 0xFF is not valid UTF-8, so serialization fails, and the writer's error wraps the
  // serializer's own text.
  bad.staging = "/opt/\xFF";
  auto invalid = write_journal(path, bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text, "序列化安装事务记录失败：path contains invalid UTF-8 characters");
}

// The file steers what the installer moves and registers as root: only the installer's own,
// unwritable by anyone else, is trusted.
TEST(InstallerJournal, UntrustedFilesReadAsDamaged) {
  test_peers::TempFolder root("journal");
  const fs::path folder = root / "Installation";
  const fs::path path = folder / "transaction.json";
  ASSERT_TRUE(write_journal(path, worked_example()));
  const std::string damaged = "安装事务记录已损坏，无法自动恢复：" + path.string();

  // Mode 0602 lets other users write the file, which is enough for the read to refuse it.
  ASSERT_EQ(::chmod(path.c_str(), 0602), 0);
  auto writable = read_journal(path);
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().text, damaged);
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);

  const fs::path elsewhere = root / "planted.json";
  write_text(elsewhere, kWorkedExampleBytes);
  fs::remove(path);
  // The path becomes a symbolic link to a valid journal, and the read must still refuse it rather
  // than follow the link.
  fs::create_symlink(elsewhere, path);
  auto link = read_journal(path);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text, damaged);
  fs::remove(path);

  // Only root can hand the file to uid and gid 1000; a file owned by someone else is refused even
  // with mode 0600.
  if (::geteuid() == 0) {
    write_text(path, kWorkedExampleBytes);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_EQ(::chown(path.c_str(), 1000, 1000), 0);
    auto foreign = read_journal(path);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text, damaged);
  }
}

TEST(InstallerJournal, TheInstallationFolderIsMadeTheInstallersAndALinkThereIsRefused) {
  test_peers::TempFolder root("journal");
  const fs::path folder = root / "Installation";
  fs::create_directories(folder);
  // The folder starts as world-writable; write_journal must reset it to 0755 and create the
  // journal as 0600.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_TRUE(write_journal(folder / "transaction.json", worked_example()));
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((folder / "transaction.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  fs::create_directories(root / "elsewhere");
  // A linked folder on the path makes folder creation fail, and nothing may land in the link's
  // target.
  fs::create_directory_symlink(root / "elsewhere", root / "Linked");
  auto linked = write_journal(root / "Linked/transaction.json", worked_example());
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text.rfind("创建安装事务目录失败：" + (root / "Linked").string() + "（", 0), 0u);
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
}

// Owner and mode are not enough: a journal that names other folders would have the recovery move and delete
// them as root. The saved service record is what the install found on the machine (an administrator's rule,
// an older release's unit), so it never makes a journal damaged: the undo binds it instead.
TEST(InstallerJournal, AJournalIsBoundToTheLayout) {
  test_peers::TempFolder root("journal");
  // The root is pointed at the temporary folder and PROGRAMDATA is removed, so the layout used
  // below lies under the temporary folder.
  test_peers::EnvOverride env{{"BRENVIA_ROOT", root.string()}, {"PROGRAMDATA", std::nullopt}};
  const windows::InstallationLayout layout = windows::installation_layout();
  // The record an install writes, with start type 2, serves as the baseline previous_service for
  // every case.
  const ServiceRecord installed = windows::install_service_record(layout.install_root, 2);
  const std::string vornhost = (layout.install_root / "vornhost").string();
  // Builds the worked example moved onto the layout's three folders, then applies one change to
  // it.
  auto journal_with = [&](auto change) {
    Journal journal = worked_example();
    journal.install_root = layout.install_root.string();
    journal.staging = layout.staging.string();
    journal.backup = layout.backup.string();
    journal.previous_service = installed;
    change(journal);
    return journal;
  };
  struct Case {
    const char* name;
    Journal journal;
    bool trusted;
  };
  // Only a different install_root, staging or backup makes a journal untrusted. Changes to the
  // service record or the registration, such as an emptied or unquoted program, another program, a
  // cleared rule or another start-up command, all read back intact.
  const std::vector<Case> cases = {
      {"as an install writes it", journal_with([](Journal&) {}), true},
      {"committed, with an administrator's rule", journal_with([](Journal& j) {
         j.state = JournalState::Committed;
         j.previous_service->dacl_sddl.insert(0, "// local\n");
       }), true},
      {"no previous service", journal_with([](Journal& j) { j.previous_service.reset(); }), true},
      {"a masked unit without a program", journal_with([](Journal& j) { j.previous_service->binary_path.clear(); }), true},
      {"the program without quotes", journal_with([&](Journal& j) { j.previous_service->binary_path = vornhost; }), true},
      {"no access rule", journal_with([](Journal& j) { j.previous_service->dacl_sddl.clear(); }), true},
      {"another install root", journal_with([&](Journal& j) { j.install_root = (root / "elsewhere").string(); }), false},
      {"another staging folder", journal_with([&](Journal& j) { j.staging = (root / "tmp/planted").string(); }), false},
      {"another backup folder", journal_with([&](Journal& j) { j.backup = "/"; }), false},
      {"another program", journal_with([&](Journal& j) { j.previous_service->binary_path = "\"" + (root / "tmp/x").string() + "\""; }), true},
      {"another start-up command", journal_with([](Journal& j) { j.previous_registration.run_value = SavedPresent{"/bin/sh"}; }), true},
  };
  const fs::path path = windows::journal_path(layout);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file at the layout's journal path.
    ASSERT_TRUE(write_journal(path, c.journal));
    auto read = read_layout_journal(layout);
    if (c.trusted) {
      ASSERT_TRUE(read) << read.error().text;
      // A trusted journal comes back exactly as written, with its service record not altered on
      // reading.
      EXPECT_EQ(**read, c.journal);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, "安装事务记录已损坏，无法自动恢复：" + path.string());
    }
  }
  fs::remove(path);
  // With no file at all, the read succeeds with an empty optional rather than an error.
  auto none = read_layout_journal(layout);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace brenvia::updater
