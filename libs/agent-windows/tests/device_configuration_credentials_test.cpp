/*
 * Checks the credential helpers on a POSIX host that uses the Windows folder layout: the two SID
 * validators, credential paths, writing and reading protected credential files, link refusal,
 * removal of stale pending files, data folder permissions, and the configuring-user record with
 * its caching reader. Each test builds a TempRoot first, so device_token_path and
 * authorized_user_path resolve under that temporary root. A read can reach decryption only after
 * some write has created the machine key. Modes are read with lstat or stat, and ACL entries
 * through test_peers.
 */
#include "agent-windows/device_configuration_credentials.hpp"

#include "peers/device_configuration_test_support.hpp"

#include "agent-core/encoding.hpp"
#include "agent-platform/data_protection.hpp"

#include "peers/env_override.hpp"
#include "peers/system_accounts.hpp"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>

namespace brenvia::windows {
namespace {

namespace fs = std::filesystem;
using testing::TempRoot;

// Returns the permission and special bits (mask 07777) of the path itself, never of a link's
// target, because it uses lstat. A failed lstat records a test failure and yields 0 from the
// zeroed struct.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Writes raw bytes without going through the credential writer. It creates parent folders and
// truncates any existing file in place, so tests use it to plant damaged files or to overwrite a
// record while keeping its inode.
void write_bytes(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The configuration-side check and the writer-side check accept different sets of strings. Each
// case states both outcomes.
TEST(DeviceConfigurationCredentials, SidChecksFollowTheirOwnRules) {
  struct Case {
    std::string sid;
    bool configuration_side;
    bool writer_side;
  };
  // 281474976710655 is 2^48 − 1 and the next case is 2^48: the writer takes only the first, while
  // the configuration check takes both. 4294967296 is 2^32, and neither check accepts it as a
  // sub-authority.
  const Case cases[] = {
      {"S-1-5-21-1-2-3-1001", true, true},
      {"S-1-5-18", true, true},
      {"S-1-22-1-1000", true, true},
      {"S-1-5", false, false},
      {"S-01-5-21", false, true},
      {"S-1-281474976710656-1", true, false},
      {"S-1-281474976710655-1", true, true},
      {"S-1-5-4294967296", false, false},
      {"S-1-5-+21", true, false},
      {"S-1-5-", false, false},
      {"s-1-5-21", false, false},
      {"S-2-5-21", false, false},
      {"S-1-5-21-" + std::string(176, '1'), false, false},  // 185 bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_sid_string(c.sid).has_value(), c.configuration_side) << c.sid;
    EXPECT_EQ(validate_warehouse_user_sid(c.sid).has_value(), c.writer_side) << c.sid;
  }
  // A bare "S-1" fails both checks, and each reports its own text: a localized message from one,
  // an English one from the other.
  EXPECT_EQ(validate_sid_string("S-1").error(), testing::failure_of("仓库用户 SID 格式无效。"));
  EXPECT_EQ(validate_warehouse_user_sid("S-1").error(),
            testing::failure_of("warehouse user SID is not a canonical numeric SID"));
}

TEST(DeviceConfigurationCredentials, PathsFollowProgramData) {
  TempRoot root;
  // Both credential files share one Credentials folder, so later tests take the folder from either
  // path's parent.
  EXPECT_EQ(device_token_path(), root.path() / "ProgramData/BrenviaAgent-test/Credentials/device-token.bin");
  EXPECT_EQ(authorized_user_path(), root.path() / "ProgramData/BrenviaAgent-test/Credentials/authorized-user.bin");
}

TEST(DeviceConfigurationCredentials, WrittenCredentialIsPrivateAndReadsBack) {
  TempRoot root;
  const fs::path path = device_token_path();
  // Writing creates the Credentials folder as well as the file.
  ASSERT_TRUE(write_protected_credential(path, bytes_of("token-1"), "S-1-22-1-1000"));
  EXPECT_EQ(testing::plaintext_of(path), "token-1");
  // The file is 0600, its folder 0700, and its owner is the effective uid of the test process.
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_uid, ::geteuid());

  std::ifstream in(path, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The image begins with the 14-byte header, including its trailing NUL. The plaintext must not
  // appear anywhere in the stored bytes.
  EXPECT_EQ(image.substr(0, kCredentialHeaderSize), std::string("BRNV-DPAPI-V1\0", 14));
  EXPECT_EQ(image.find("token-1"), std::string::npos);

  // Rewriting replaces the file whole and leaves no temporary file behind.
  ASSERT_TRUE(write_protected_credential(path, bytes_of("token-2"), "S-1-22-1-1000"));
  EXPECT_EQ(testing::plaintext_of(path), "token-2");
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);
}

TEST(DeviceConfigurationCredentials, WriterRefusesBadArguments) {
  TempRoot root;
  const fs::path data = root.path() / "ProgramData/BrenviaAgent-test";
  struct Case {
    fs::path path;
    std::string plaintext;
    std::string sid;
    std::string error;
  };
  // The two bad-path cases pass a valid SID and a non-empty credential, so the path check alone
  // rejects them.
  const Case cases[] = {
      {data / "Credentials/a.bin", "x", "S-01-x", "warehouse user SID is not a canonical numeric SID"},
      {data / "Credentials/a.bin", "", "S-1-5-18", "credential must not be empty"},
      {"a.bin", "x", "S-1-5-18", "credential path has no parent"},
      {data / "Credentials2/a.bin", "x", "S-1-5-18",
       "credential file must be inside the dedicated Credentials directory"},
  };
  for (const auto& c : cases) {
    auto written = write_protected_credential(c.path, bytes_of(c.plaintext), c.sid);
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error(), testing::failure_of(c.error));
  }
  // The rejected write left no Credentials2 folder, so the folder name is checked before anything
  // is created.
  EXPECT_FALSE(fs::exists(data / "Credentials2"));
  // The folder name is matched without regard to case: "CREDENTIALS" is accepted as the dedicated
  // folder.
  ASSERT_TRUE(write_protected_credential(data / "CREDENTIALS/a.bin", bytes_of("x"), "S-1-5-18"));
}

TEST(DeviceConfigurationCredentials, DamagedFilesAreToldApart) {
  TempRoot root;
  const fs::path folder = root.path() / "ProgramData/BrenviaAgent-test/Credentials";
  ASSERT_TRUE(write_protected_credential(folder / "seed.bin", bytes_of("x"), "S-1-5-18"));  // makes the key
  struct Case {
    std::string name;
    std::optional<std::string> contents;
    std::string error;
  };
  // A missing file reports the system error text. Empty files, a 13-byte header and a wrong 14th
  // byte stop at the header check. A correct header with no payload or with junk reaches
  // decryption and fails there.
  const Case cases[] = {
      {"absent.bin", std::nullopt, "read protected credential: No such file or directory"},
      {"empty.bin", "", "unsupported or damaged protected credential file"},
      {"short.bin", "BRNV-DPAPI-V1", "unsupported or damaged protected credential file"},
      {"zero.bin", std::string("BRNV-DPAPI-V1\x01", 14) + "blob", "unsupported or damaged protected credential file"},
      {"header.bin", std::string("BRNV-DPAPI-V1\0", 14), "machine DPAPI decryption failed (Win32 13)"},
      {"garbage.bin", std::string("BRNV-DPAPI-V1\0", 14) + std::string(64, 'x'),
       "machine DPAPI decryption failed (Win32 13)"},
  };
  for (const auto& c : cases) {
    // A nullopt entry leaves the file absent, which exercises the open failure.
    if (c.contents) write_bytes(folder / c.name, *c.contents);
    auto read = read_protected_credential(folder / c.name);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error(), testing::failure_of(c.error)) << c.name;
  }
}

TEST(DeviceConfigurationCredentials, LinksAreRefusedInCredentialsAndSkippedInService) {
  TempRoot root;
  const fs::path data = root.path() / "ProgramData/BrenviaAgent-test";
  ASSERT_TRUE(write_protected_credential(device_token_path(), bytes_of("t"), "S-1-5-18"));
  fs::create_directories(root.path() / "elsewhere");
  // A directory link placed inside Credentials makes every later write into that folder fail, even
  // a write to a file other than the link.
  fs::create_directory_symlink(root.path() / "elsewhere", data / "Credentials/junction");

  auto written = write_protected_credential(device_token_path(), bytes_of("t2"), "S-1-5-18");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), testing::failure_of("credential reparse points are not permitted"));
  EXPECT_EQ(create_credential_directory(data / "Credentials").error(),
            testing::failure_of("credential reparse points are not permitted"));
  // The refused rewrite left the earlier token in place.
  EXPECT_EQ(testing::plaintext_of(device_token_path()), "t");

  // refuse_reparse_point names the offending path in a localized message. A path that does not
  // exist passes.
  auto refused = refuse_reparse_point(data / "Credentials/junction");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            testing::failure_of("凭据目录或文件是 Windows 重解析点，拒绝写入：" + (data / "Credentials/junction").string()));
  EXPECT_TRUE(refuse_reparse_point(data / "Credentials/absent"));

  // In the Service folder the link is neither changed nor entered.
  fs::create_directories(data / "Service/sub");
  write_bytes(data / "Service/sub/file", "x");
  ::chmod((data / "Service/sub/file").c_str(), 0600);
  ::chmod((root.path() / "elsewhere").c_str(), 0700);
  fs::create_directory_symlink(root.path() / "elsewhere", data / "Service/link");
  // With no SID, the Service tree gets 0755 for folders and 0644 for files, but the pass does not
  // follow Service/link: its target keeps the 0700 set above.
  ASSERT_TRUE(create_private_data_directory(data / "Service", std::nullopt));
  EXPECT_EQ(mode_of(data / "Service"), 0755u);
  EXPECT_EQ(mode_of(data / "Service/sub"), 0755u);
  EXPECT_EQ(mode_of(data / "Service/sub/file"), 0644u);
  EXPECT_EQ(mode_of(root.path() / "elsewhere"), 0700u);
}

TEST(DeviceConfigurationCredentials, WritingRemovesThePendingFilesOfCrashedWritersOnly) {
  TempRoot root;
  const fs::path folder = device_token_path().parent_path();
  ASSERT_TRUE(write_protected_credential(device_token_path(), bytes_of("t1"), "S-1-5-18"));
  // A writer that has ended (and been reaped) left its temporary file, as a crash between creating and
  // moving it would.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  // Pending files are named <credential file>.<pid>.<counter>.pending, and the pid decides whether
  // they are stale.
  const fs::path dead = folder / ("device-token.bin." + std::to_string(gone) + ".0.pending");
  const fs::path dead_user = folder / "authorized-user.bin.4194304.2.pending";  // no process has this pid
  // The parent of the test process is alive, so a file carrying its pid must survive the cleanup.
  const fs::path live = folder / ("device-token.bin." + std::to_string(::getppid()) + ".5.pending");
  for (const fs::path& stale : {dead, dead_user, live}) write_bytes(stale, "half");

  // Stale pending files are removed as part of an ordinary write. No separate cleanup call exists.
  ASSERT_TRUE(write_protected_credential(device_token_path(), bytes_of("t2"), "S-1-5-18"));
  EXPECT_EQ(testing::plaintext_of(device_token_path()), "t2");
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(dead_user));
  // The parent process lives: its writer may still be at work. The file is secured like any other.
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(mode_of(live), 0600u);
}

TEST(DeviceConfigurationCredentials, DataFolderIsReadableByTheConfiguringUserOnly) {
  TempRoot root;
  const fs::path data = device_token_path().parent_path().parent_path();
  fs::create_directories(data);
  // Starting from 0777 shows that the call tightens an existing folder, not only one it creates.
  ASSERT_EQ(::chmod(data.c_str(), 0777), 0);
  const passwd* user = ::getpwnam("nobody");
  ASSERT_NE(user, nullptr);
  // An SID of the form S-1-22-1-<uid> maps to a local Unix user. "nobody" is used because it
  // normally exists.
  const std::string sid = "S-1-22-1-" + std::to_string(user->pw_uid);

  ASSERT_TRUE(create_private_data_directory(data, sid));
  EXPECT_EQ(mode_of(data), 0750u);
  const auto permissions = test_peers::acl_permissions_of(data, user->pw_uid);
  // acl_extended_file returns 1 when the folder carries ACL entries beyond the mode bits. Only
  // then is a per-user entry expected.
  if (::acl_extended_file(data.c_str()) == 1) {
    // 05 is the read and execute bits.
    EXPECT_EQ(permissions, 05);  // list and enter, never write
  } else {
    // Without ACLs the user's primary group reads in the user's place.
    struct stat info {};
    ASSERT_EQ(::stat(data.c_str(), &info), 0);
    EXPECT_EQ(info.st_gid, user->pw_gid);
  }

  // A Windows account without a Unix user singles nobody out: the folder is the service's alone.
  ASSERT_TRUE(create_private_data_directory(data, "S-1-5-21-1-2-3-1001"));
  EXPECT_EQ(mode_of(data), 0750u);
  EXPECT_EQ(test_peers::acl_permissions_of(data, user->pw_uid), std::nullopt);
  EXPECT_EQ(create_private_data_directory(data, "S-1-5-x").error(),
            testing::failure_of("warehouse user SID is not a canonical numeric SID"));

  // Folders made above it stay passable for everybody; only the data folder itself is closed.
  const fs::path fresh = root.path() / "OtherProgramData" / "BrenviaAgent";
  ASSERT_TRUE(create_private_data_directory(fresh, sid));
  EXPECT_EQ(mode_of(fresh.parent_path()), 0755u);
  EXPECT_EQ(mode_of(fresh), 0750u);
}

// A missing record is success with an empty optional, not an error. The two bad records after it
// fail at different stages: the text check first, then SID validation.
TEST(DeviceConfigurationCredentials, ConfiguringUserRecordIsNoneOrAValidSid) {
  TempRoot root;
  auto none = read_configuring_user_record();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(write_protected_credential(authorized_user_path(), bytes_of("S-1-22-1-1000"), "S-1-22-1-1000"));
  auto record = read_configuring_user_record();
  ASSERT_TRUE(record && record->has_value());
  EXPECT_EQ(**record, "S-1-22-1-1000");

  // These two bytes fail the record's text check before any SID parsing.
  ASSERT_TRUE(write_protected_credential(authorized_user_path(), bytes_of("\xff\xfe"), "S-1-5-18"));
  EXPECT_EQ(read_configuring_user_record().error(), testing::failure_of("已保存的配置用户记录无效。"));
  ASSERT_TRUE(write_protected_credential(authorized_user_path(), bytes_of("S-1-5"), "S-1-5-18"));
  EXPECT_EQ(read_configuring_user_record().error(), testing::failure_of("仓库用户 SID 格式无效。"));
}

// A wall clock an hour ahead: every read is long after the files' last change, so the reader keeps what it
// decrypted and only a changed stamp makes it read again.
std::chrono::system_clock::time_point an_hour_ahead() {
  return std::chrono::system_clock::now() + std::chrono::hours(1);
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Builds nanoseconds since the epoch from st_mtim. For example, 12 s and 5 ns give 12000000005.
std::int64_t modified_ns_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// UTIME_OMIT keeps the access time, so only the modification time changes. 12000000005 splits back
// into {12, 5}.
void set_modified_ns(const fs::path& path, std::int64_t modified_ns) {
  const timespec times[2] = {{0, UTIME_OMIT},
                             {static_cast<time_t>(modified_ns / 1'000'000'000),
                              static_cast<long>(modified_ns % 1'000'000'000)}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Records the reader's message as a test failure and maps any failure to nullopt. Callers
// therefore compare only SIDs, while errors still show up in the test output.
std::optional<std::string> sid_read(ConfiguringUserRecordReader& reader) {
  auto sid = reader.read();
  EXPECT_TRUE(sid) << (sid ? "" : sid.error().message.value_or(""));
  return sid ? *sid : std::nullopt;
}

// The reader keeps the last decrypted SID. Each step changes the file while keeping its size or
// modification time, and the reader must still return the new SID.
TEST(ConfiguringUserRecordReader, SeesEveryChangeOfTheRecordBetweenTwoReads) {
  TempRoot root;
  // The clock is injected, so every file looks old enough for its cached value to be kept.
  ConfiguringUserRecordReader reader(&an_hour_ahead);
  const fs::path path = authorized_user_path();
  EXPECT_EQ(sid_read(reader), std::nullopt);

  ASSERT_TRUE(write_protected_credential(path, bytes_of("S-1-22-1-1000"), "S-1-22-1-1000"));
  EXPECT_EQ(sid_read(reader), "S-1-22-1-1000");
  EXPECT_EQ(sid_read(reader), "S-1-22-1-1000");  // from what was kept

  // Replaced with a record of the same size, the old modification time put back.
  const std::int64_t modified_ns = modified_ns_of(path);
  ASSERT_TRUE(write_protected_credential(path, bytes_of("S-1-22-1-1001"), "S-1-22-1-1001"));
  // Size and modification time now match what the reader saw before, yet the next read must return
  // the new SID.
  set_modified_ns(path, modified_ns);
  EXPECT_EQ(sid_read(reader), "S-1-22-1-1001");

  // Rewritten in place (the same inode and size) with another record's bytes, a new modification time.
  const std::string record_1001 = file_bytes(path);
  ASSERT_TRUE(write_protected_credential(path, bytes_of("S-1-22-1-1002"), "S-1-22-1-1002"));
  const std::string record_1002 = file_bytes(path);
  EXPECT_EQ(sid_read(reader), "S-1-22-1-1002");
  ASSERT_EQ(record_1001.size(), record_1002.size());
  // write_bytes rewrites the same inode with bytes of equal size, so only the modification time
  // shows the change.
  write_bytes(path, record_1001);
  EXPECT_EQ(sid_read(reader), "S-1-22-1-1001");

  // Removing the file must drop the cached SID. Recreating it must be noticed even though the
  // inode is new.
  fs::remove(path);
  EXPECT_EQ(sid_read(reader), std::nullopt);
  write_bytes(path, record_1002);
  EXPECT_EQ(sid_read(reader), "S-1-22-1-1002");
}

// Each failure must equal what read_configuring_user_record returns, and no failure is kept: a
// valid record written afterwards is read at once.
TEST(ConfiguringUserRecordReader, FailsAsTheRecordReaderAndKeepsNoFailure) {
  TempRoot root;
  ConfiguringUserRecordReader reader(&an_hour_ahead);
  const fs::path path = authorized_user_path();
  const std::pair<std::string, const char*> records[] = {
      {"\xff\xfe", "已保存的配置用户记录无效。"},
      {"S-1-5", "仓库用户 SID 格式无效。"},
  };
  for (const auto& [plaintext, text] : records) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(write_protected_credential(path, bytes_of(plaintext), "S-1-5-18"));
    EXPECT_EQ(reader.read().error(), testing::failure_of(text));
    // A second read of the same bad file still reports the error instead of a kept result.
    EXPECT_EQ(reader.read().error(), read_configuring_user_record().error());
  }
  write_bytes(path, "not a protected file");
  EXPECT_EQ(reader.read().error(), read_configuring_user_record().error());
  ASSERT_TRUE(write_protected_credential(path, bytes_of("S-1-22-1-1000"), "S-1-22-1-1000"));
  EXPECT_EQ(sid_read(reader), "S-1-22-1-1000");

  // The record means something only with the key it was made with: a new machine key is seen too.
  ASSERT_EQ(sid_read(reader), "S-1-22-1-1000");
  // Deleting the machine key leaves the record file unchanged, yet the reader must fail instead of
  // serving its kept SID.
  fs::remove(platform::machine_key_path());
  EXPECT_FALSE(reader.read());
  EXPECT_EQ(reader.read().error(), read_configuring_user_record().error());
  ASSERT_TRUE(write_protected_credential(path, bytes_of("S-1-22-1-1000"), "S-1-22-1-1000"));  // a new key
  EXPECT_EQ(sid_read(reader), "S-1-22-1-1000");

  // A path under a file is no record, a path that cannot be looked up a failure: as the record reader.
  fs::remove(path);
  fs::remove(path.parent_path());
  // With a file where the folder should be, the record is treated as absent, not as an error.
  write_bytes(path.parent_path(), "a file where the folder was");
  auto under_a_file = reader.read();
  ASSERT_TRUE(under_a_file);
  EXPECT_FALSE(under_a_file->has_value());
  // An over-long PROGRAMDATA makes looking up the record fail. That failure is passed through with
  // kUserRecordStatFailure in its message.
  test_peers::EnvOverride too_long("PROGRAMDATA", (root.path() / std::string(5000, 'p')).string());
  auto unreadable = reader.read();
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), read_configuring_user_record().error());
  EXPECT_NE(unreadable.error().message.value_or("").find(kUserRecordStatFailure), std::string::npos);
}

// Passing bytes rewrites the file, and nullopt removes it. Removing an already absent file still
// succeeds.
TEST(DeviceConfigurationCredentials, RestoreRewritesOrRemoves) {
  TempRoot root;
  ASSERT_TRUE(write_protected_credential(device_token_path(), bytes_of("new"), "S-1-5-18"));
  const std::string previous = "old";
  ASSERT_TRUE(restore_credential_file(device_token_path(), bytes_of(previous), "S-1-5-18"));
  EXPECT_EQ(testing::plaintext_of(device_token_path()), "old");
  ASSERT_TRUE(restore_credential_file(device_token_path(), std::nullopt, "S-1-5-18"));
  EXPECT_FALSE(fs::exists(device_token_path()));
  EXPECT_TRUE(restore_credential_file(device_token_path(), std::nullopt, "S-1-5-18"));
}

}  // namespace
}  // namespace brenvia::windows
