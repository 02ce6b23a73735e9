// The update client against the HTTPS fake cloud: the manifest request and its judging, the verified download.
#include "agent-cloud/client_update.hpp"

#include "agent-core/crypto.hpp"
#include "peers/cloud_test_support.hpp"
#include "peers/fake_cloud.hpp"
#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <variant>

namespace brenvia::cloud {
namespace {

namespace fs = std::filesystem;
using testing::FakeCloudTest;
using testing::FakeReply;

// The manifest path the fake cloud answers for an x64 request; fetches for any other architecture
// hit a different path.
const std::string kManifestPath = "/api/v1/client-updates/brenvia-agent/manifest?architecture=x64";

// Builds a manifest object whose digest is 64 lower-case 'b' characters and whose installer size
// is 4096. `version` fills both the version and the installer file name. `extra` is inserted
// before the closing brace, so it must begin with a comma.
std::string manifest_json(const std::string& extra = "", const std::string& version = "0.1.21") {
  return R"({"product":"brenvia-agent","version":")" + version + R"(","architecture":"x64",)"
         R"("installerFileName":"BrenviaAgent-Setup-)" + version + R"(-x64.exe","installerSha256":")" +
         std::string(64, 'b') + R"(","installerSize":4096,"releaseNotes":"修复问题\n- 一")" + extra + "}";
}

// `head` supplies the success and code members, and the envelope always carries message "m" so
// that only the cases under test vary.
std::string envelope(const std::string& head, const std::string& data) {
  return "{" + head + R"(,"message":"m","data":)" + data + "}";
}

// What a fetch gave, for one comparable expectation.
std::string outcome_of(const Result<std::optional<ClientUpdateManifestV1>, ClientUpdateErrorCode>& result) {
  if (!result) return std::string(client_update_error_text(result.error()));
  if (!*result) return "no update";
  return "manifest " + (*result)->version;
}

class ClientUpdateTest : public FakeCloudTest {};

// Each case installs a single reply and fetches as an x64 agent at version 0.1.20, so the expected
// outcome depends on that reply alone.
TEST_F(ClientUpdateTest, TheManifestReplyIsJudgedByItsRules) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string expected;
  };
  FakeReply redirect = FakeReply::json("GET", kManifestPath, 302, "");
  redirect.headers = {{"Location", "https://127.0.0.1/elsewhere"}};
  FakeReply oversized = FakeReply::json("GET", kManifestPath, 200, "");
  // 65,537 spaces, one byte past the 64 KiB cap. The expected error is an integrity failure rather
  // than an invalid manifest.
  oversized.body_fill = std::make_pair(' ', 65537);
  FakeReply exactly_the_cap = FakeReply::json("GET", kManifestPath, 200, "");
  const std::string padded = envelope(R"("success":true,"code":0)", manifest_json());
  // Padded with trailing spaces to exactly 65,536 bytes, which still reads as a manifest, so
  // whitespace after the envelope counts toward the cap but is otherwise accepted. This relies on
  // padded.size() being at most 65,536; a larger size would wrap the unsigned subtraction.
  exactly_the_cap.body = padded + std::string(65536 - padded.size(), ' ');
  const std::string good = envelope(R"("success":true,"code":0)", manifest_json());
  std::string negative_size = good;
  // The only "4096" in the text is the installer size, so this turns the size into -1.
  negative_size.replace(negative_size.find("4096"), 4, "-1");
  std::string upper_digest = good;
  // The first "bbbb" lies in the digest, so only its first four hex digits become upper case.
  upper_digest.replace(upper_digest.find("bbbb"), 4, "BBBB");
  // "the same release" still yields its manifest, so this fetch does not drop a version equal to
  // the current one. "data nul," has a broken literal where data belongs, and "a repeated member"
  // duplicates "product".
  const std::vector<Case> cases{
      {"404", FakeReply::json("GET", kManifestPath, 404, "not here"), "no update"},
      {"envelope 404 without data", FakeReply::json("GET", kManifestPath, 200, envelope(R"("success":false,"code":404)", "null")), "no update"},
      {"a newer release", FakeReply::json("GET", kManifestPath, 200, envelope(R"("success":true,"code":0)", manifest_json())), "manifest 0.1.21"},
      {"the same release", FakeReply::json("GET", kManifestPath, 200, envelope(R"("success":true,"code":0)", manifest_json("", "0.1.20"))), "manifest 0.1.20"},
      {"a body of exactly 64 KiB", exactly_the_cap, "manifest 0.1.21"},
      {"an extra member", FakeReply::json("GET", kManifestPath, 200, envelope(R"("success":true,"code":0)", manifest_json(R"(,"channel":"beta")"))), "manifest 0.1.21"},
      {"data null on success", FakeReply::json("GET", kManifestPath, 200, envelope(R"("success":true,"code":0)", "null")), "UPDATE_INVALID_MANIFEST"},
      {"envelope failure 500", FakeReply::json("GET", kManifestPath, 200, envelope(R"("success":false,"code":500)", "null")), "UPDATE_UNAVAILABLE"},
      {"success with code 1", FakeReply::json("GET", kManifestPath, 200, envelope(R"("success":true,"code":1)", manifest_json())), "UPDATE_UNAVAILABLE"},
      {"302 not followed", redirect, "UPDATE_UNAVAILABLE"},
      {"503", FakeReply::json("GET", kManifestPath, 503, "{}"), "UPDATE_UNAVAILABLE"},
      {"a body of 64 KiB + 1", oversized, "UPDATE_INTEGRITY_FAILED"},
      {"no releaseNotes", FakeReply::json("GET", kManifestPath, 200, envelope(R"("success":true,"code":0)", R"({"product":"brenvia-agent","version":"0.1.21","architecture":"x64","installerFileName":"BrenviaAgent-Setup-0.1.21-x64.exe","installerSha256":")" + std::string(64, 'b') + R"(","installerSize":1})")), "UPDATE_INVALID_MANIFEST"},
      {"a repeated member", FakeReply::json("GET", kManifestPath, 200, envelope(R"("success":true,"code":0)", manifest_json(R"(,"product":"brenvia-agent")"))), "UPDATE_INVALID_MANIFEST"},
      {"a negative size", FakeReply::json("GET", kManifestPath, 200, negative_size), "UPDATE_INVALID_MANIFEST"},
      {"data nul,", FakeReply::json("GET", kManifestPath, 200, R"({"success":true,"code":0,"message":"m","data":nul,"x":1})"), "UPDATE_INVALID_MANIFEST"},
      {"text after the envelope", FakeReply::json("GET", kManifestPath, 200, envelope(R"("success":true,"code":0)", manifest_json()) + " x"), "UPDATE_INVALID_MANIFEST"},
      {"no message", FakeReply::json("GET", kManifestPath, 200, R"({"success":true,"code":0,"data":null})"), "UPDATE_INVALID_MANIFEST"},
      {"upper-case digest", FakeReply::json("GET", kManifestPath, 200, upper_digest), "UPDATE_INVALID_MANIFEST"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // set_replies replaces the previous case's reply, so no reply from an earlier case can answer
    // this fetch.
    ASSERT_TRUE(cloud().set_replies({c.reply}));
    EXPECT_EQ(outcome_of(fetch_update_manifest(endpoint_, "x64", "0.1.20")), c.expected);
  }
  // The reply left installed is for the x64 path; a fetch for arm64 is expected to end as
  // UPDATE_INVALID_MANIFEST.
  EXPECT_EQ(outcome_of(fetch_update_manifest(endpoint_, "arm64", "0.1.20")), "UPDATE_INVALID_MANIFEST");
}

TEST_F(ClientUpdateTest, TheRequestCarriesTheUpdatersAgentAndNoAccept) {
  ASSERT_TRUE(cloud().set_replies({FakeReply::json("GET", kManifestPath, 404, "")}));
  ASSERT_TRUE(fetch_update_manifest(endpoint_, "x64", "0.1.20"));
  const auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  // Exactly one plain GET is sent for the manifest, with the architecture as a query parameter.
  EXPECT_EQ(log[0].request_line, "GET " + kManifestPath + " HTTP/1.1");
  // The User-Agent carries the version passed as the current one, here 0.1.20.
  EXPECT_TRUE(testing::has_header(log[0], "User-Agent: BrenviaVornrefit/0.1.20"));
  for (const auto& line : log[0].header_lines) {
    // rfind(prefix, 0) returns 0 only when the line starts with the prefix, so these checks assert
    // that no Accept or Authorization header was sent.
    EXPECT_NE(line.rfind("Accept", 0), 0u) << line;
    EXPECT_NE(line.rfind("Authorization", 0), 0u) << line;
  }
  // The exchange is expected to use TLS 1.2.
  EXPECT_EQ(log[0].tls_version, "TLSv1.2");
}

TEST(ClientUpdateTlsTest, OldTlsAndUntrustedCertificatesAreUnavailable) {
  // One server offers only TLS 1.1 and the other has a self-signed certificate; both must map to
  // UPDATE_UNAVAILABLE rather than to a separate code.
  for (auto options : {test_peers::FakeCloudOptions{test_peers::FakeCloudTls::Tls11Only},
                       test_peers::FakeCloudOptions{test_peers::FakeCloudTls::Default,
                                                    test_peers::FakeCloudCertificate::SelfSigned}}) {
    auto cloud = testing::start_fake_cloud(options);
    ASSERT_NE(cloud, nullptr);
    ASSERT_TRUE(cloud->set_replies({FakeReply::json("GET", kManifestPath, 404, "")}));
    EXPECT_EQ(outcome_of(fetch_update_manifest(testing::endpoint_for(*cloud), "x64", "0.1.20")), "UPDATE_UNAVAILABLE");
  }
}

// A package of `size` bytes in the test's folder, and its manifest.
struct Package {
  fs::path file;
  ClientUpdateManifestV1 manifest;
};

Package make_package(const fs::path& folder, std::uint64_t size) {
  std::string bytes(size, '\0');
  // The bytes follow a fixed pattern so each run serves the same package. For example, byte 7 is
  // (917 + 1) & 0xff = 150.
  for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  Package package;
  package.file = folder / "package.bin";
  // The temporary stream is flushed and closed at the end of this statement, before anything
  // serves the file.
  std::ofstream(package.file, std::ios::binary) << bytes;
  package.manifest.product = "brenvia-agent";
  package.manifest.version = "0.1.21";
  package.manifest.architecture = "x64";
  package.manifest.installer_file_name = "BrenviaAgent-Setup-0.1.21-x64.exe";
  package.manifest.installer_sha256 = *sha256_hex(bytes);
  package.manifest.installer_size = size;
  package.manifest.release_notes = "";
  return package;
}

// Matches the version 0.1.21 and the x64 architecture set by make_package.
const std::string kInstallerPath = "/api/v1/client-updates/brenvia-agent/installers/0.1.21?architecture=x64";

// Each case starts from the published reply and manifest, applies its change, and expects either a
// verified file or one error code with nothing left behind.
TEST_F(ClientUpdateTest, TheDownloadIsKeptOnlyWhenVerifiedTwice) {
  test_peers::TempFolder folder("brenvia-update-download");
  const Package package = make_package(folder.path(), 300'000);
  const fs::path destination = folder.path() / package.manifest.installer_file_name;

  FakeReply served = FakeReply::json("GET", kInstallerPath, 200, "");
  served.headers = {{"Content-Type", "application/octet-stream"}};
  served.body_file = package.file.string();

  struct Case {
    const char* name;
    std::function<void(FakeReply&, ClientUpdateManifestV1&)> change;
    std::string expected;  // "ok" or the code
    // When set, a file holding "stale" is placed at the destination beforehand, and the download
    // must fail without touching it.
    bool stale_file = false;
    // When set, the progress callback rewrites a byte of the destination once the last byte has
    // arrived.
    bool change_file_at_end = false;
  };
  const std::string good = envelope(R"("success":true,"code":0)", manifest_json());
  std::string negative_size = good;
  negative_size.replace(negative_size.find("4096"), 4, "-1");
  std::string upper_digest = good;
  upper_digest.replace(upper_digest.find("bbbb"), 4, "BBBB");
  // "one byte more" lowers the manifest size, so the served body is one byte longer than promised;
  // "one byte less" does the opposite.
  const std::vector<Case> cases{
      {"as published", [](auto&, auto&) {}, "ok"},
      {"one byte more", [](auto&, auto& m) { m.installer_size -= 1; }, "UPDATE_INTEGRITY_FAILED"},
      {"one byte less", [](auto&, auto& m) { m.installer_size += 1; }, "UPDATE_INTEGRITY_FAILED"},
      {"another digest", [](auto&, auto& m) { m.installer_sha256 = std::string(64, 'c'); }, "UPDATE_INTEGRITY_FAILED"},
      {"404", [](auto& r, auto&) { r = FakeReply::json("GET", kInstallerPath, 404, "{}"); }, "UPDATE_UNAVAILABLE"},
      {"upper-case digest in the manifest",
       [](auto&, auto& m) { m.installer_sha256 = std::string(64, 'C'); }, "UPDATE_INVALID_MANIFEST"},
      {"a file already there", [](auto&, auto&) {}, "UPDATE_LOCAL_IO_FAILED", true},
      {"the file changed after the last piece", [](auto&, auto&) {}, "UPDATE_INTEGRITY_FAILED", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply reply = served;
    ClientUpdateManifestV1 manifest = package.manifest;
    c.change(reply, manifest);
    ASSERT_TRUE(cloud().set_replies({reply}));
    // Removing the destination first means each case starts with no file unless it asks for a
    // stale one.
    fs::remove(destination);
    if (c.stale_file) std::ofstream(destination) << "stale";

    std::uint64_t last_progress = 0;
    std::size_t calls = 0;
    auto result = download_installer_verified(endpoint_, manifest, destination, [&](std::uint64_t count) {
      // Progress counts must rise strictly on every call.
      EXPECT_GT(count, last_progress);
      last_progress = count;
      ++calls;
      // A count equal to the manifest size marks the end of the first pass, so the 'X' written at
      // offset 10 can only be caught by the second verification.
      if (c.change_file_at_end && count == manifest.installer_size) {
        // Another process of the user rewrites the file between the two passes.
        const int fd = ::open(destination.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "X", 1, 10), 1);
        ::close(fd);
      }
    });
    if (c.expected == "ok") {
      ASSERT_TRUE(result) << client_update_error_text(result.error());
      EXPECT_EQ(last_progress, manifest.installer_size);
      // More than two calls show that progress is reported in pieces rather than once at the end.
      EXPECT_GT(calls, 2u) << "progress comes piece by piece";
      std::string read_back;
      // The buffer holds 70,000 bytes, so the 300,000-byte package takes several reads, and a read
      // of 0 marks its end.
      std::vector<std::uint8_t> buffer(70000);
      while (true) {
        auto got = result->read_some(buffer);
        ASSERT_TRUE(got);
        if (*got == 0) break;
        read_back.append(reinterpret_cast<const char*>(buffer.data()), *got);
      }
      // The verified handle must give back exactly the published bytes.
      EXPECT_EQ(*sha256_hex(read_back), manifest.installer_sha256);
      EXPECT_TRUE(fs::exists(destination));
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(client_update_error_text(result.error()), c.expected);
    if (c.stale_file) {
      std::ifstream in(destination);
      std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(text, "stale") << "a file this call did not make is left alone";
    } else {
      // Every failure this call caused must remove the file it created.
      EXPECT_FALSE(fs::exists(destination));
    }
    if (std::string(c.name) == "another digest") {
      // A digest mismatch can only be known after the last byte, so progress must have reached the
      // full size.
      EXPECT_EQ(last_progress, manifest.installer_size);
    }
  }
}

// A slow line over plain HTTP (no handshake, so the short connect limit holds on a loaded machine).
class SlowLineDownload : public testing::FakeCloudTest {
 protected:
  // Hides the shared suite's start: the same cloud, without TLS.
  static void SetUpTestSuite() {
    // Same fake cloud without TLS. release() hands ownership to the suite's cloud_ pointer.
    cloud_ = testing::start_fake_cloud({.tls = test_peers::FakeCloudTls::None}).release();
  }
  void SetUp() override {
    FakeCloudTest::SetUp();
    // Resolve and connect 1 s each: with the receive and send time-outs a bounded GET would end by 42 s.
    endpoint_.timeouts = CloudTimeouts{1000, 1000, 2000, 2000};
  }

  // The package served as the reply to the installer's GET, changed by `change`.
  FakeReply served(const Package& package, const std::function<void(FakeReply&)>& change) const {
    // The same reply as the TLS suite's installer GET, before `change` applies the slow-line
    // settings.
    FakeReply reply = FakeReply::json("GET", kInstallerPath, 200, "");
    reply.headers = {{"Content-Type", "application/octet-stream"}};
    reply.body_file = package.file.string();
    change(reply);
    return reply;
  }

  test_peers::TempFolder folder_{"brenvia-update-slow-line"};
};

TEST_F(SlowLineDownload, ADripFarBelow64KiBASecondFinishes) {
  // 11,000 bytes and the head, a byte every 4 ms: over 44 s at about 0.25 KiB/s, never a pause near the 30 s
  // receive time-out. The sum of the time-outs plus a second per 64 KiB would have ended it at 43 s.
  const Package package = make_package(folder_.path(), 11'000);
  // A 4 ms drip per byte across roughly 11,000 bytes is where the 44 s comes from.
  ASSERT_TRUE(cloud_->set_replies({served(package, [](FakeReply& reply) { reply.drip_ms = 4; })}));
  const fs::path destination = folder_.path() / package.manifest.installer_file_name;
  const auto started = std::chrono::steady_clock::now();
  auto result = download_installer_verified(endpoint_, package.manifest, destination, [](std::uint64_t) {});
  ASSERT_TRUE(result) << client_update_error_text(result.error());
  // A run longer than 43 s shows that no overall cap derived from the time-outs ended the
  // download.
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::seconds(43));
  // The whole package arrived and was kept at its published size.
  EXPECT_EQ(fs::file_size(destination), 11'000u);
}

TEST_F(SlowLineDownload, APauseOf30SecondsOrTheStopFlagStillEndIt) {
  const Package package = make_package(folder_.path(), 200'000);
  const fs::path destination = folder_.path() / package.manifest.installer_file_name;
  struct Case {
    const char* name;
    std::function<void(FakeReply&)> change;
    bool stop;
  };
  const Case cases[] = {
      {"a pause of 40 s after 1,000 bytes", [](FakeReply& reply) {
         // A 40 s stall after 1,000 bytes outlasts the 30 s receive time-out, so the download must
         // end between 29 s and 39 s, before the reply resumes.
         reply.stall_after_bytes = 1000;
         reply.stall_ms = 40'000;
       }, false},
      {"headers, then nothing; the flag set", [](FakeReply& reply) { reply.hang_after_headers = true; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts the fake cloud afresh, so the stopper's log check sees only this case's
    // request.
    ASSERT_TRUE(cloud_->reset());
    ASSERT_TRUE(cloud_->set_replies({served(package, c.change)}));
    std::atomic<bool> stop{false};
    CloudEndpoint endpoint = endpoint_;
    // The flag is attached to a copy of the endpoint, so the shared endpoint_ stays without one.
    endpoint.stop_requested = &stop;
    std::thread stopper;
    if (c.stop) {
      // Sets the flag once the fake cloud holds the request, so the download is surely in flight.
      stopper = std::thread([&] {
        // If the request never shows up within 60 s, the flag is set anyway so the thread always
        // ends.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < give_up) {
          auto log = cloud_->log(0);
          if (log && !log->requests.empty()) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop = true;
      });
    }
    const auto started = std::chrono::steady_clock::now();
    auto result = download_installer_verified(endpoint, package.manifest, destination, [](std::uint64_t) {});
    const auto took = std::chrono::steady_clock::now() - started;
    // The join comes before the assertions, because a failing ASSERT returns from the test and
    // destroying a still-joinable std::thread calls std::terminate.
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(client_update_error_text(result.error()), "UPDATE_UNAVAILABLE");
    // A download cut off part-way must not leave its partial file behind.
    EXPECT_FALSE(fs::exists(destination));
    if (c.stop) {
      // Ending within 20 s shows the flag ended it, since the reply never sends more after its
      // headers.
      EXPECT_LT(took, std::chrono::seconds(20)) << "ended by the flag, well before the 30 s pause limit";
    } else {
      EXPECT_GE(took, std::chrono::seconds(29));
      EXPECT_LT(took, std::chrono::seconds(39)) << "ended before the reply went on";
    }
  }
}

}  // namespace
}  // namespace brenvia::cloud
