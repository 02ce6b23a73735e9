/*
 * Tests the machine-data protection pair. protect_machine_data seals bytes with a per-machine key
 * file under BRENVIA_ROOT and creates that key on first use. unprotect_machine_data opens a blob
 * only with the same key and the same optional entropy. The fixture gives each test its own root,
 * so each starts without a key. Checks cover blob size and marker, the key file's mode, owner and
 * size, tamper detection, refusal of open, linked or damaged key files, and processes racing to
 * make the first key.
 */
#include "agent-platform/data_protection.hpp"

#include "test_support.hpp"

#include "agent-core/encoding.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;
using testing::EnvOverride;
using testing::TempDir;

// Declaration order matters: root is built before env, whose initializer reads root.path().
class DataProtection : public ::testing::Test {
 protected:
  TempDir root;
  EnvOverride env{{"BRENVIA_ROOT", root.path().native()}};
};

TEST_F(DataProtection, RoundTripMakesOnePrivateKeyFileOnce) {
  auto first = protect_machine_data(bytes_of("device-token-1"));
  ASSERT_TRUE(first) << first.error().action;
  auto second = protect_machine_data(bytes_of("device-token-1"));
  ASSERT_TRUE(second);
  // A fresh nonce per call: equal plaintexts never give equal blobs.
  EXPECT_NE(*first, *second);
  // A 14-byte plaintext gives kProtectedBlobOverhead + 14 bytes, so the blob grows by a fixed
  // amount. It starts with the ASCII marker "BRDP".
  EXPECT_EQ(first->size(), kProtectedBlobOverhead + 14);
  EXPECT_EQ(std::string(first->begin(), first->begin() + 4), "BRDP");

  for (const auto* blob : {&*first, &*second}) {
    auto plain = unprotect_machine_data(*blob);
    ASSERT_TRUE(plain) << plain.error().action;
    EXPECT_EQ(plain->view(), "device-token-1");
  }

  const fs::path key = machine_key_path();
  EXPECT_EQ(key, root.path() / "etc/brenvia-data-protection/machine.key");
  struct stat info {};
  // lstat looks at the key path itself, so a link there would not pass as a regular file. The key
  // must be 32 bytes, mode 0600 and owned by the effective user, in a 0700 folder.
  ASSERT_EQ(::lstat(key.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  EXPECT_EQ(info.st_size, 32);
  ASSERT_EQ(::lstat(key.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // Nothing but the key is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(DataProtection, EmptyPlaintextAndEntropyRoundTrip) {
  // An empty plaintext with entropy round-trips to an empty result.
  auto blob = protect_machine_data({}, bytes_of("entropy"));
  ASSERT_TRUE(blob);
  auto plain = unprotect_machine_data(*blob, bytes_of("entropy"));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());
}

// Flips the low bit at offsets 0, 4, 6, 20 and the last byte, and cuts the blob to size−1, 10 and
// 0 bytes. Each version must fail with kWin32InvalidData, as must the intact blob opened with
// entropy "b" or with none.
TEST_F(DataProtection, AnyChangedByteOrOtherEntropyIsInvalidData) {
  auto blob = protect_machine_data(bytes_of("S-1-22-1-1000"), bytes_of("a"));
  ASSERT_TRUE(blob);

  std::vector<std::vector<std::uint8_t>> damaged;
  for (std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{6}, std::size_t{20}, blob->size() - 1}) {
    auto copy = *blob;
    copy[at] ^= 0x01;
    damaged.push_back(copy);
  }
  damaged.emplace_back(blob->begin(), blob->end() - 1);  // cut short
  damaged.emplace_back(blob->begin(), blob->begin() + 10);
  damaged.emplace_back();
  for (const auto& copy : damaged) {
    auto plain = unprotect_machine_data(copy, bytes_of("a"));
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().win32_error, kWin32InvalidData);
  }
  auto other_entropy = unprotect_machine_data(*blob, bytes_of("b"));
  ASSERT_FALSE(other_entropy);
  EXPECT_EQ(other_entropy.error().win32_error, kWin32InvalidData);
  auto no_entropy = unprotect_machine_data(*blob);
  ASSERT_FALSE(no_entropy);
  EXPECT_EQ(no_entropy.error().win32_error, kWin32InvalidData);
}

// After the key is deleted, opening fails with code 2 and creates no key. The next protect makes a
// fresh key, which cannot open the old blob.
TEST_F(DataProtection, BlobOfAnotherMachineKeyDoesNotOpen) {
  auto blob = protect_machine_data(bytes_of("token"));
  ASSERT_TRUE(blob);
  fs::remove(machine_key_path());
  // Reading never makes a key: without one nothing here was protected.
  auto without_key = unprotect_machine_data(*blob);
  ASSERT_FALSE(without_key);
  EXPECT_EQ(without_key.error().win32_error, 2u);
  EXPECT_FALSE(fs::exists(machine_key_path()));

  ASSERT_TRUE(protect_machine_data(bytes_of("other")));  // a new machine key
  auto with_new_key = unprotect_machine_data(*blob);
  ASSERT_FALSE(with_new_key);
  EXPECT_EQ(with_new_key.error().win32_error, kWin32InvalidData);
}

TEST_F(DataProtection, KeyFileOpenToOthersOrALinkIsRefusedNotReplaced) {
  auto blob = protect_machine_data(bytes_of("token"));
  ASSERT_TRUE(blob);
  const fs::path key = machine_key_path();

  // A key readable by others makes both open and protect fail with 5, and the file is left as it
  // was.
  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  auto open_key = unprotect_machine_data(*blob);
  ASSERT_FALSE(open_key);
  EXPECT_EQ(open_key.error().win32_error, 5u);
  auto no_protect = protect_machine_data(bytes_of("x"));
  ASSERT_FALSE(no_protect);
  EXPECT_EQ(no_protect.error().win32_error, 5u);
  ASSERT_EQ(::chmod(key.c_str(), 0600), 0);

  // The real key moves aside and a link takes its name. The link is refused and left in place.
  fs::rename(key, key.parent_path() / "real.key");
  fs::create_symlink(key.parent_path() / "real.key", key);
  auto linked = unprotect_machine_data(*blob);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().win32_error, 1921u);  // ELOOP: a link is never followed
  EXPECT_TRUE(fs::is_symlink(key));
}

// A 5-byte key file with the right mode 0600 is neither used nor overwritten. Protect fails with
// invalid data, and the file still holds 5 bytes.
TEST_F(DataProtection, DamagedKeyFileIsRefusedNotReplaced) {
  const fs::path key = machine_key_path();
  fs::create_directories(key.parent_path());
  {
    std::ofstream out(key, std::ios::binary);
    out << "short";
  }
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  auto blob = protect_machine_data(bytes_of("token"));
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().win32_error, kWin32InvalidData);
  EXPECT_EQ(fs::file_size(key), 5u);
}

// Six forked children wait on one Signal that is notified once per child, so their first protect
// calls overlap. The parent then opens every blob with the one key left. The single entry in the
// key folder shows no second key or temporary file remained.
TEST_F(DataProtection, ProcessesRacingForTheFirstKeyAllUseTheSameOne) {
  // Each child protects a text and writes the blob to a file; the parent must open them all.
  constexpr int kChildren = 6;
  testing::Signal go;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(testing::fork_child([&, i] {
      go.wait();
      auto blob = protect_machine_data(bytes_of("text-" + std::to_string(i)));
      if (!blob) return 1;
      std::ofstream out(root.path() / ("blob-" + std::to_string(i)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(blob->data()), static_cast<std::streamsize>(blob->size()));
      return out ? 0 : 2;
    }));
  }
  for (int i = 0; i < kChildren; ++i) go.notify();
  for (pid_t child : children) ASSERT_EQ(testing::wait_child(child), 0);

  for (int i = 0; i < kChildren; ++i) {
    std::ifstream in(root.path() / ("blob-" + std::to_string(i)), std::ios::binary);
    std::vector<std::uint8_t> blob((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto plain = unprotect_machine_data(blob);
    ASSERT_TRUE(plain) << i;
    EXPECT_EQ(plain->view(), "text-" + std::to_string(i));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(machine_key_path().parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace brenvia::platform
