#include "install/release_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <gtest/gtest.h>

#include "agent-core/crypto.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::updater {
namespace {

namespace fs = std::filesystem;

struct Entry {
  Entry(std::string name, mode_t type = AE_IFREG, std::string content = "", mode_t perm = 0644, std::string link = "",
        bool hardlink = false)
      : name(std::move(name)), type(type), content(std::move(content)), perm(perm), link(std::move(link)),
        hardlink(hardlink) {}
  std::string name;
  mode_t type;
  std::string content;
  mode_t perm;
  std::string link;  // symlink target, or with hardlink the name it links to
  bool hardlink;
};

// A release file: the stub (its first line the archive's offset) and a gzip tar of `entries`.
void make_package(const fs::path& path, const std::vector<Entry>& entries, std::string_view first_line = "") {
  std::string archive_bytes(4 * 1024 * 1024, '\0');
  size_t used = 0;
  struct archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open_memory(writer, archive_bytes.data(), archive_bytes.size(), &used);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.perm);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    if (e.hardlink) archive_entry_set_hardlink(entry, e.link.c_str());
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    archive_entry_set_size(entry, e.type == AE_IFREG && !e.hardlink ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(writer, entry);
    if (e.type == AE_IFREG && !e.content.empty()) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  archive_bytes.resize(used);
  std::string stub = std::string(first_line.empty() ? archive_offset_line(512) : std::string(first_line)) +
                     "# stub\nexit 0\n";
  stub.resize(512, '\n');
  std::ofstream(path, std::ios::binary) << stub << archive_bytes;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ReleasePackageTest : public ::testing::Test {
 protected:
  test_peers::TempFolder root_{"release-package"};
  const fs::path package_ = root_ / "BrenviaAgent-Setup-0.1.21-x64.exe";
  const fs::path staging_ = root_ / "opt/Agent.setup";
};

TEST_F(ReleasePackageTest, AGoodPackageIsExtractedWithFixedModes) {
  make_package(package_, {{"release/", AE_IFDIR, "", 0777},
                          {"release/vornhost", AE_IFREG, "host", 04777},
                          {"release/instance.json", AE_IFREG, "{}", 0666},
                          {"release/renderer/", AE_IFDIR, "", 0700}});
  ASSERT_TRUE(extract_release(package_, staging_));
  EXPECT_EQ(read_text(staging_ / "vornhost"), "host");
  EXPECT_EQ(fs::status(staging_ / "vornhost").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(staging_ / "instance.json").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(staging_ / "renderer").permissions(), fs::perms(0755));
  // A staging folder that is there already is never reused.
  EXPECT_FALSE(extract_release(package_, staging_));
}

TEST_F(ReleasePackageTest, HostilePackagesAreRefusedWhole) {
  fs::create_directories(root_ / "outside");
  const std::string outside = (root_ / "outside/x").string();
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    ExtractLimits limits{};
  };
  const std::vector<Case> cases = {
      {"symbolic link", {{"release/a", AE_IFREG, "a"}, {"release/link", AE_IFLNK, "", 0777, "/etc/passwd"}}},
      {"hard link", {{"release/a", AE_IFREG, "a"}, {"release/b", AE_IFREG, "", 0644, "release/a", true}}},
      {"device", {{"release/a", AE_IFREG, "a"}, {"release/null", AE_IFCHR}}},
      {"parent folder", {{"release/a", AE_IFREG, "a"}, {"release/../../outside/x", AE_IFREG, "x"}}},
      {"absolute name", {{"release/a", AE_IFREG, "a"}, {outside, AE_IFREG, "x"}}},
      {"dot part", {{"release/./a", AE_IFREG, "a"}}},
      {"second top folder", {{"release/a", AE_IFREG, "a"}, {"other/b", AE_IFREG, "b"}}},
      {"file as top", {{"release", AE_IFREG, "a"}}},
      {"repeated name", {{"release/a", AE_IFREG, "a"}, {"release/a", AE_IFREG, "again"}}},
      {"over the bound", {{"release/a", AE_IFREG, std::string(3000, 'a')}, {"release/b", AE_IFREG, std::string(3000, 'b')}},
       ExtractLimits{5000, 100}},
      {"too many entries", {{"release/a", AE_IFREG, "a"}, {"release/b", AE_IFREG, "b"}}, ExtractLimits{5000, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_package(package_, c.entries);
    auto extracted = extract_release(package_, staging_, c.limits);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().text.rfind("安装包内容不安全，已拒绝：", 0), 0u) << extracted.error().text;
    EXPECT_FALSE(fs::exists(staging_));
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
  }
}

TEST_F(ReleasePackageTest, TheStubMustNameWhereTheArchiveStarts) {
  for (std::string_view line : {"#!/bin/sh\n", "#BRENVIA_ARCHIVE_OFFSET=12x\n", "#BRENVIA_ARCHIVE_OFFSET=9999999\n"}) {
    SCOPED_TRACE(line);
    make_package(package_, {{"release/a", AE_IFREG, "a"}}, line);
    auto extracted = extract_release(package_, staging_);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().text, "安装包格式无效：" + package_.string());
  }
}

TEST_F(ReleasePackageTest, TheCopyIsHashedAndNeverTakenThroughALink) {
  make_package(package_, {{"release/a", AE_IFREG, "a"}});
  auto copied = copy_and_hash(package_, root_ / "copy");
  ASSERT_TRUE(copied) << copied.error().text;
  EXPECT_EQ(copied->size, fs::file_size(package_));
  EXPECT_EQ(copied->sha256, *sha256_hex(read_text(package_)));
  EXPECT_EQ(read_text(root_ / "copy"), read_text(package_));
  EXPECT_EQ(fs::status(root_ / "copy").permissions(), fs::perms(0600));

  fs::create_symlink(package_, root_ / "linked.exe");
  EXPECT_FALSE(copy_and_hash(root_ / "linked.exe", root_ / "copy2"));
  EXPECT_FALSE(copy_and_hash(package_, root_ / "copy3", 100));
  EXPECT_FALSE(fs::exists(root_ / "copy2"));
  EXPECT_FALSE(fs::exists(root_ / "copy3"));
}

}  // namespace
}  // namespace brenvia::updater
