/*
 * Tests extracting release packages. make_package builds a file shaped like a release: a 512-byte
 * stub whose first line gives the archive offset, followed by a gzip pax tar written with
 * libarchive. ReleasePackageTest then extracts it into a staging folder under a temporary root.
 * The cases check fixed output modes whatever the umask, refusal of the whole package for links,
 * devices, escaping or repeated names and exceeded limits, rejection of a stub with a bad offset,
 * hashing into an unnamed copy that extraction later reads instead of the source, and refusal of
 * sources that are not plain files.
 */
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
  // The defaults describe a plain 0644 file with no content.
  Entry(std::string name, mode_t type = AE_IFREG, std::string content = "", mode_t perm = 0644, std::string link = "",
        bool hardlink = false)
      : name(std::move(name)), type(type), content(std::move(content)), perm(perm), link(std::move(link)),
        hardlink(hardlink) {}
  std::string name;
  mode_t type;
  std::string content;
  mode_t perm;
  std::string link;  // symlink target, or with hardlink the name it links to
  // When true, the entry becomes a hard link to `link`, written with size 0 and no data.
  bool hardlink;
};

// A release file: the stub (its first line the archive's offset) and a gzip tar of `entries`.
void make_package(const fs::path& path, const std::vector<Entry>& entries, std::string_view first_line = "") {
  // A fixed 4 MiB in-memory buffer that the writer fills; `used` reports how much was written, and
  // the buffer is trimmed to that size afterwards, so every test archive must fit.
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
    // Character devices get major 1, minor 3.
    if (e.type == AE_IFCHR) archive_entry_set_rdev(entry, makedev(1, 3));
    // Only regular entries that are not hard links declare their content size; every other entry
    // declares 0.
    archive_entry_set_size(entry, e.type == AE_IFREG && !e.hardlink ? static_cast<la_int64_t>(e.content.size()) : 0);
    archive_write_header(writer, entry);
    if (e.type == AE_IFREG && !e.content.empty()) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  archive_bytes.resize(used);
  // By default the first line is the offset line for an archive starting at byte 512; a given
  // `first_line` replaces it to test bad offsets.
  std::string stub = std::string(first_line.empty() ? archive_offset_line(512) : std::string(first_line)) +
                     "# stub\nexit 0\n";
  // Pads with newlines (or cuts) to exactly 512 bytes, so the archive begins where the default
  // offset line says it does.
  stub.resize(512, '\n');
  std::ofstream(path, std::ios::binary) << stub << archive_bytes;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class ReleasePackageTest : public ::testing::Test {
 protected:
  // Extracts the package as the setup does, from an open copy.
  Result<void, InstallError> extract(const ExtractLimits& limits = {}) {
    // An open failure is turned into an install error carrying the system text.
    auto file = platform::FileStream::open_read(package_);
    if (!file) return fail(windows::install_error(file.error().system_text()));
    return extract_release(*file, package_, staging_, limits);
  }

  test_peers::TempFolder root_{"release-package"};
  const fs::path package_ = root_ / "BrenviaAgent-Setup-0.1.21-x64.exe";
  // The fixture creates neither staging_ nor its opt parent.
  const fs::path staging_ = root_ / "opt/Agent.setup";
};

// Restores the umask it replaced.
struct UmaskOverride {
  // umask returns the mask it replaced, which the destructor puts back.
  explicit UmaskOverride(mode_t mask) : previous(::umask(mask)) {}
  ~UmaskOverride() { ::umask(previous); }
  mode_t previous;
};

TEST_F(ReleasePackageTest, AGoodPackageIsExtractedWithFixedModes) {
  // The archive's modes are loose or odd: 0777, setuid 04777, 0666, 0700 and 0600. Extraction must
  // give 0755 to the folders and vornhost, and 0644 to the other files.
  make_package(package_, {{"release/", AE_IFDIR, "", 0777},
                          {"release/vornhost", AE_IFREG, "host", 04777},
                          {"release/instance.json", AE_IFREG, "{}", 0666},
                          {"release/renderer/", AE_IFDIR, "", 0700},
                          {"release/renderer/pdf-engine.so", AE_IFREG, "engine", 0600}});
  // A root shell's umask of 077 must not leave the desktop program to root alone.
  UmaskOverride strict(077);
  ASSERT_TRUE(extract());
  EXPECT_EQ(read_text(staging_ / "vornhost"), "host");
  EXPECT_EQ(fs::status(staging_).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(staging_ / "vornhost").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(staging_ / "instance.json").permissions(), fs::perms(0644));
  EXPECT_EQ(fs::status(staging_ / "renderer").permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(staging_ / "renderer/pdf-engine.so").permissions(), fs::perms(0644));
  // A staging folder that is there already is never reused.
  EXPECT_FALSE(extract());
}

TEST_F(ReleasePackageTest, HostilePackagesAreRefusedWhole) {
  fs::create_directories(root_ / "outside");
  const std::string outside = (root_ / "outside/x").string();
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    ExtractLimits limits{};
  };
  // "over the bound" holds two 3000-byte files, 6000 bytes against a bound of 5000. "too many
  // entries" holds two one-byte files, so only its entry limit of 1 is exceeded.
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
    auto extracted = extract(c.limits);
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().text.rfind("安装包内容不安全，已拒绝：", 0), 0u) << extracted.error().text;
    // A refused package leaves no staging folder and writes nothing outside it, so refusal covers
    // the whole package.
    EXPECT_FALSE(fs::exists(staging_));
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
  }
}

TEST_F(ReleasePackageTest, TheStubMustNameWhereTheArchiveStarts) {
  // The three first lines are: no offset line at all, a non-digit inside the offset, and an offset
  // far past the end of this small file.
  for (std::string_view line : {"#!/bin/sh\n", "#BRENVIA_ARCHIVE_OFFSET=12x\n", "#BRENVIA_ARCHIVE_OFFSET=9999999\n"}) {
    SCOPED_TRACE(line);
    make_package(package_, {{"release/a", AE_IFREG, "a"}}, line);
    auto extracted = extract();
    ASSERT_FALSE(extracted);
    EXPECT_EQ(extracted.error().text, "安装包格式无效：" + package_.string());
  }
}

TEST_F(ReleasePackageTest, TheCopyIsHashedIntoAnUnnamedFile) {
  make_package(package_, {{"release/a", AE_IFREG, "a"}});
  auto source = open_package_source(package_);
  ASSERT_TRUE(source) << source.error().text;
  auto copy = platform::FileStream::create_unnamed(root_ / "opt");
  // create_unnamed fails when the folder does not exist.
  ASSERT_FALSE(copy) << "no such folder";
  fs::create_directories(root_ / "copies");
  copy = platform::FileStream::create_unnamed(root_ / "copies");
  ASSERT_TRUE(copy);
  auto copied = copy_and_hash(*source, package_, *copy);
  ASSERT_TRUE(copied) << copied.error().text;
  // The copy's size and SHA-256 digest must match those of the source file.
  EXPECT_EQ(copied->size, fs::file_size(package_));
  EXPECT_EQ(copied->sha256, *sha256_hex(read_text(package_)));
  // The unnamed copy leaves no entry in its folder.
  EXPECT_TRUE(fs::is_empty(root_ / "copies"));
  // The copy is what is extracted: the source changing afterwards changes nothing.
  std::ofstream(package_, std::ios::binary | std::ios::trunc) << "#BRENVIA_ARCHIVE_OFFSET=0000000512\n";
  ASSERT_TRUE(extract_release(*copy, package_, staging_));
  EXPECT_EQ(read_text(staging_ / "a"), "a");

  make_package(package_, {{"release/a", AE_IFREG, "a"}});
  auto small = platform::FileStream::create_unnamed(root_ / "copies");
  auto again = open_package_source(package_);
  ASSERT_TRUE(small && again);
  // With a 100-byte limit, even the 512-byte stub alone is too large.
  auto too_large = copy_and_hash(*again, package_, *small, 100);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().text, "安装包过大：" + package_.string());
}

// The source is someone else's path: only a regular file reached without a link is opened, and a FIFO or a
// device is refused at once rather than waited on or read.
TEST_F(ReleasePackageTest, OnlyARegularFileIsASource) {
  make_package(package_, {{"release/a", AE_IFREG, "a"}});
  const fs::path link = root_ / "linked.exe";
  const fs::path fifo = root_ / "fifo.exe";
  const fs::path device = root_ / "device.exe";
  fs::create_symlink(package_, link);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  // A folder, here the temporary root, is refused as well.
  std::vector<fs::path> refused = {link, fifo, root_.path()};
  if (::geteuid() == 0) {
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);  // /dev/null's numbers
    refused.push_back(device);
  }
  for (const fs::path& path : refused) {
    SCOPED_TRACE(path.filename().string());
    auto source = open_package_source(path);
    ASSERT_FALSE(source);
    EXPECT_EQ(source.error().text, "安装包不是普通文件：" + path.string());
  }
  // A missing file gives the read-failure message with the system detail, not the
  // not-a-regular-file message.
  auto missing = open_package_source(root_ / "missing.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text.rfind("读取安装包失败：" + (root_ / "missing.exe").string() + "（", 0), 0u);
}

}  // namespace
}  // namespace brenvia::updater
