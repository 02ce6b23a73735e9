// GENERATE_DIAGNOSTIC_PACKAGE against a real store and the fake cloud. Every archive is read back with libzip
// and, once, tested by the real unzip program; the ZIP writer's bytes are pinned on a tiny archive.

#include "host/diagnostic_package.hpp"

#include "diagnostic_test_support.hpp"

#include "agent-core/crypto.hpp"
#include "agent-platform/process.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace brenvia::service {
namespace {

using namespace testing;
using cloud::testing::ok_envelope;

// Both endpoints are keyed by the command id. The request lines checked below add the /api/v1
// prefix in front of them.
const std::string kUploadPath = "/machine-agent/diagnostic-packages/" + std::string(kCommandId) + "/result";
const std::string kFailurePath = "/machine-agent/diagnostic-packages/" + std::string(kCommandId) + "/failure";

struct ZipItem {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t compressed_size = 0;
  // Starts at 0xffff so an entry whose method was never read cannot pass as ZIP_CM_STORE.
  std::uint16_t method = 0xffff;
  std::time_t mtime = 0;
  std::string data;
};

// The archive as libzip sees it, every entry read whole (libzip checks each CRC-32 at the end of a read).
std::vector<ZipItem> read_zip(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // With freep 0, libzip reads `bytes` in place without owning it, so the caller's data must
  // outlive the archive. ZIP_CHECKCONS asks for extra consistency checks on open.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (archive == nullptr) {
    ADD_FAILURE() << "libzip cannot open the archive: " << zip_error_strerror(&error);
    // On a failed open the source still belongs to this function and is freed here. After a
    // successful open the archive owns it, and zip_discard releases both.
    if (source) zip_source_free(source);
    zip_error_fini(&error);
    return {};
  }
  zip_error_fini(&error);
  std::vector<ZipItem> items;
  int comment_length = -1;
  // The writer is expected to emit no archive comment.
  zip_get_archive_comment(archive, &comment_length, 0);
  EXPECT_EQ(comment_length, 0);
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    EXPECT_EQ(zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat), 0);
    ZipItem item{stat.name, stat.size, stat.comp_size, stat.comp_method, stat.mtime, std::string(stat.size, '\0')};
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    EXPECT_NE(file, nullptr) << item.name;
    if (file) {
      EXPECT_EQ(zip_fread(file, item.data.data(), item.data.size()), static_cast<zip_int64_t>(item.data.size()))
          << item.name << ": " << zip_strerror(archive);
      // One more read after the whole entry must return 0 bytes: a length or CRC mismatch found at
      // the end shows up as a non-zero result.
      char extra = 0;
      EXPECT_EQ(zip_fread(file, &extra, 1), 0) << item.name << ": CRC or length wrong";
      zip_fclose(file);
    }
    items.push_back(std::move(item));
  }
  // Closes the archive without writing anything back.
  zip_discard(archive);
  return items;
}

// Midnight of 1 January 1980 in local time. tm_isdst -1 lets mktime settle daylight saving, so
// this is the time every entry is expected to carry.
std::time_t local_1980_01_01() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Every entry must be stored uncompressed, so its compressed size equals its size, and dated at
// that 1980 midnight.
void expect_stored_1980(const std::vector<ZipItem>& items) {
  for (const auto& item : items) {
    EXPECT_EQ(item.method, ZIP_CM_STORE) << item.name;
    EXPECT_EQ(item.compressed_size, item.size) << item.name;
    EXPECT_EQ(item.mtime, local_1980_01_01()) << item.name;
  }
}

// High nibble first with lower-case digits, so byte 0xac becomes "ac".
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (auto b : bytes) hex += {digits[b >> 4], digits[b & 15]};
  return hex;
}

class DiagnosticPackage : public DiagnosticCommandTest {
 public:
  // Defaults to the fixture's session and command so a test varies only the argument under test.
  MachineControlRpcResultV1 run(std::string session = kSession, std::string command_id = kCommandId) {
    return run_generate_diagnostic_package_command(dependencies(), session, command_id);
  }
  // Builds the package alone from the fixture's store, clock and ids, with no authorization or
  // upload.
  Result<SecretBuffer, DiagnosticPackageFailureCode> build() {
    return build_diagnostic_package(dependencies().store, kSession, kCommandId, now_);
  }
  // The cloud confirms whatever it received.
  void accept_upload(const std::string& status = "APPLIED", const std::string& command_id = kCommandId) {
    // The {{request_sha256}} and {{request_size}} placeholders are what let the fake echo the
    // received body's digest and size.
    accept(kUploadPath, R"({"commandId":")" + command_id + R"(","status":")" + status +
                            R"(","expiresAt":"2026-12-21T08:00:00Z","sha256":"{{request_sha256}}",)"
                            R"("sizeBytes":{{request_size}}})");
  }
  void accept_failure(const std::string& status = "REJECTED") {
    accept(kFailurePath, R"({"errorCode":"X","commandId":")" + std::string(kCommandId) + R"(","status":")" + status +
                             R"("})");
  }
  // `count` ERROR events at `at` (+ i seconds), ids from `first_id`.
  void insert_events(int count, std::int64_t at, int first_id = 1, const std::string& detail_sql = "NULL",
                     const std::string& correlation_sql = "NULL") {
    // The recursive CTE yields i = 0 to count-1, so count 3 at T from id 1 inserts ids 1, 2, 3 at
    // T, T+1 and T+2. detail_sql and correlation_sql are raw SQL expressions. The anchor row
    // always exists, so a count of 0 still inserts one event.
    exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " + std::to_string(count) +
         ") INSERT INTO diagnostic_events(id, occurred_at_unix, severity, module, stage, result, correlation_id, "
         "detail) SELECT " + std::to_string(first_id) + " + i, " + std::to_string(at) +
         " + i, 4, 'SYNC', 'UPLOAD', 'FAILED', " + correlation_sql + ", " + detail_sql + " FROM n");
  }
};

TEST(StoredZip, PinnedBytesOfATinyArchive) {
  const std::string name2 = "é";
  // The second entry has a two-byte UTF-8 name and no data. The hex below pins every header byte,
  // so any change to the writer's layout shows here.
  const std::vector<ZipEntry> entries = {{"a", bytes_of("hi")}, {name2, {}}};
  auto archive = write_stored_zip(entries);
  ASSERT_TRUE(archive);
  EXPECT_EQ(to_hex(archive->bytes()),
            "504b030414000008000000002100ac2a93d8020000000200000001000000616869"
            "504b03041400000800000000210000000000000000000000000002000000c3a9"
            "504b0102140014000008000000002100ac2a93d8020000000200000001000000000000000000000000000000000061"
            "504b0102140014000008000000002100000000000000000000000000020000000000000000000000000021000000c3a9"
            "504b050600000000020002005f000000410000000000");
  const auto items = read_zip(archive->view());
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "a");
  EXPECT_EQ(items[0].data, "hi");
  EXPECT_EQ(items[1].name, "é");
  EXPECT_EQ(items[1].size, 0u);
  expect_stored_1980(items);

  // The ZIP format stores a name's length in 16 bits: a 65,535-byte name is written, while a
  // 65,536-byte name fails the whole archive even though its other entry is valid.
  const std::string longest(65'535, 'n');
  const std::string too_long(65'536, 'n');
  EXPECT_TRUE(write_stored_zip(std::vector<ZipEntry>{{longest, bytes_of("x")}}));
  EXPECT_FALSE(write_stored_zip(std::vector<ZipEntry>{{"ok", bytes_of("x")}, {too_long, bytes_of("x")}}));
}

TEST_F(DiagnosticPackage, RefusalsSendNothingAndNeedNoToken) {
  struct Case {
    const char* what;
    bool ready, capability;
    std::string session, command_id;
  };
  // Each row trips one pre-check: readiness, capability, the command id's shape (against the
  // 26-character kCommandId: hyphenated, 27 characters or empty) or the session id (blank or 37
  // bytes).
  const Case cases[] = {
      {"not ready", false, true, kSession, kCommandId},
      {"no capability", true, false, kSession, kCommandId},
      {"hyphen in the command id", true, true, kSession, "01ARZ3NDEK-SV4RRFFQ69G5FA"},
      {"27 characters", true, true, kSession, std::string(kCommandId) + "A"},
      {"empty command id", true, true, kSession, ""},
      {"blank session id", true, true, "  ", kCommandId},
      {"37-byte session id", true, true, std::string(37, 's'), kCommandId},
  };
  // With the token removed, every refusal still gives AUTHORIZATION_REJECTED, so all these checks
  // run before the token is read.
  remove_token();
  for (const auto& c : cases) {
    flags_.ready = c.ready;
    flags_.shipping_print = c.capability;
    EXPECT_EQ(error_code_of(run(c.session, c.command_id)), "AUTHORIZATION_REJECTED") << c.what;
  }
  flags_.ready = true;
  flags_.shipping_print = true;
  // Once the checks pass, the missing token shows as CONFIGURATION_MISSING and the malformed
  // stored bytes as AUTHORIZATION_REJECTED.
  EXPECT_EQ(error_code_of(run()), "CONFIGURATION_MISSING");
  store_token("\xc0\x80");
  EXPECT_EQ(error_code_of(run()), "AUTHORIZATION_REJECTED");
  // Letters and digits pass here; the upload refuses what is not the cloud's alphabet, before sending.
  store_token("device-token-1");
  EXPECT_EQ(error_code_of(run(kSession, "01arz3ndektsv4rrffq69g5fav")), "INVALID_SERVER_RESPONSE");
  // Across all these runs, no request reached the fake cloud.
  expect_nothing_sent();
}

TEST_F(DiagnosticPackage, EmptyWindowIsUploadedAndOpensEverywhere) {
  // The window is the 86,400 seconds up to now, start included. One event a second before it and
  // one a second after now are both left out, giving "[]" and eventCount 0.
  insert_events(1, kNowUnix - 86'401);  // just before the window
  insert_events(1, kNowUnix + 1, 2);    // just after it
  flags_.shipping_print = false;
  flags_.erp_sync = true;
  accept_upload();
  // The session id keeps its leading space in the manifest. With shipping_print cleared, erp_sync
  // alone is enough capability here.
  ASSERT_EQ(error_code_of(run(" bridge-session-1")), "DIAGNOSTIC_PACKAGE_UPLOADED");

  const auto request = only_request();
  EXPECT_EQ(request.request_line, "POST /api/v1" + kUploadPath + " HTTP/1.1");
  EXPECT_TRUE(cloud::testing::has_header(request, "Content-Type: application/zip"));
  const auto items = read_zip(request.body);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "manifest.json");
  EXPECT_EQ(items[1].name, "diagnostics.json");
  EXPECT_EQ(items[2].name, "environment.json");
  expect_stored_1980(items);
  EXPECT_EQ(items[1].data, "[]");
  EXPECT_EQ(items[2].data,
            R"({"serviceVersion":"0.1.20","os":"Windows","architecture":"x86_64",)"
            R"("diagnosticSource":"SERVICE_SQLITE"})");
  // The manifest carries the digest of each other file, and fromAt is generatedAt minus one day
  // with the clock's fraction kept.
  EXPECT_EQ(items[0].data, R"({"schemaVersion":1,"commandId":"01ARZ3NDEKTSV4RRFFQ69G5FAV",)"
                           R"("bridgeSessionId":" bridge-session-1","generatedAt":"2026-12-14T08:00:00.25Z",)"
                           R"("fromAt":"2026-12-13T08:00:00.25Z","toAt":"2026-12-14T08:00:00.25Z","eventCount":0,)"
                           R"("truncated":false,"files":{"diagnostics.json":")" +
                               sha256_hex(items[1].data).value() + R"(","environment.json":")" + sha256_hex(items[2].data).value() +
                               R"("}})");

  // The real unzip program, as a customer's support desk would open it.
  const auto file = root_.path() / "package.zip";
  std::ofstream(file, std::ios::binary) << request.body;
  platform::ProcessOptions options;
  options.arguments = {"-t", file.string()};
  // unzip -t checks every entry; both its exit status and its "No errors detected" line must show
  // success.
  auto tested = platform::run_process("/usr/bin/unzip", options, std::chrono::seconds(30));
  ASSERT_TRUE(tested);
  EXPECT_TRUE(tested->status.success()) << tested->standard_output.text << tested->standard_error.text;
  EXPECT_NE(tested->standard_output.text.find("No errors detected"), std::string::npos);
}

TEST_F(DiagnosticPackage, AtMost5000EventsOldestFirst) {
  struct Case {
    int stored;
    std::uint64_t count;
    bool truncated;
  };
  // 5000 stored events fit exactly, while 5001 give the same 5000 with truncated true. The first
  // is id 1 at the window start and the last is id 5000, so the newest extra event is the one
  // dropped.
  for (const Case c : {Case{5000, 5000, false}, Case{5001, 5000, true}}) {
    exec("DELETE FROM diagnostic_events");
    // The first one exactly at the window's start (inclusive), then one a second.
    insert_events(c.stored, kNowUnix - 86'400);
    auto package = build();
    ASSERT_TRUE(package) << c.stored;
    const auto items = read_zip(package->view());
    ASSERT_EQ(items.size(), 3u);
    EXPECT_NE(items[0].data.find(R"("eventCount":)" + std::to_string(c.count) + R"(,"truncated":)" +
                                 (c.truncated ? "true" : "false")),
              std::string::npos)
        << items[0].data;
    auto events = json::from_json<std::vector<DiagnosticEventV1>>(items[1].data);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), c.count);
    EXPECT_EQ(events->front().event_id, "1");
    // Event times are whole seconds, unlike the manifest's fractional times.
    EXPECT_EQ(events->front().occurred_at, "2026-12-13T08:00:00Z");
    EXPECT_EQ(events->back().event_id, "5000");
  }
}

TEST_F(DiagnosticPackage, FailuresAreReportedInsteadOfAPackage) {
  struct Case {
    const char* what;
    std::function<void(DiagnosticPackage&)> arrange;
    const char* code;
  };
  // Each case makes the package fail, so the command posts a failure report carrying the bridge
  // session and that case's code instead. The fake answers REJECTED, and the command ends
  // DIAGNOSTIC_PACKAGE_REJECTED.
  const Case cases[] = {
      {"an at sign survives redaction",
       [](DiagnosticPackage& t) {
         t.insert_events(3, kNowUnix - 10);
         // Only event 3 gets an address-like detail, and that one detail fails the whole package.
         t.exec("UPDATE diagnostic_events SET detail = 'mail ops@example.com' WHERE id = 3");
       },
       "DIAGNOSTIC_PACKAGE_REDACTION_FAILED"},
      {"store not open", [](DiagnosticPackage& t) { t.store_fails_ = true; }, "DIAGNOSTIC_STORAGE_UNAVAILABLE"},
      // 5000 events whose details double when escaped: well over 5 MiB.
      {"too large",
       [](DiagnosticPackage& t) {
         // Worked size: the hex of 256 zero bytes is 512 '0' characters, and replacing each "00"
         // gives 256 quote-backslash pairs. JSON escaping doubles those 512 characters to 1,024
         // bytes, so 5000 details alone make 5,120,000 bytes, and the rest of each event pushes
         // the file past 5,242,880. The newest event sits at now-75,001, inside the window.
         t.insert_events(5000, kNowUnix - 80'000, 1, "replace(hex(zeroblob(256)), '00', '\"\\')");
       },
       "DIAGNOSTIC_PACKAGE_TOO_LARGE"},
      // Last: the table stays dropped.
      {"query fails", [](DiagnosticPackage& t) { t.exec("DROP TABLE diagnostic_events"); },
       "DIAGNOSTIC_STORAGE_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    // Each case starts from a reset fake and a fresh failure answer, so only_request sees this
    // case's report alone.
    ASSERT_TRUE(cloud().reset());
    accept_failure();
    store_fails_ = false;
    exec("DELETE FROM diagnostic_events");
    c.arrange(*this);
    EXPECT_EQ(error_code_of(run()), "DIAGNOSTIC_PACKAGE_REJECTED") << c.what;
    const auto request = only_request();
    EXPECT_EQ(request.request_line, "POST /api/v1" + kFailurePath + " HTTP/1.1") << c.what;
    EXPECT_EQ(request.body, R"({"bridgeSessionId":"bridge-session-1","errorCode":")" + std::string(c.code) + R"("})")
        << c.what;
  }

  // The cloud must take the report as REJECTED for this command.
  ASSERT_TRUE(cloud().reset());
  // The report must come back REJECTED: APPLIED counts as an invalid reply, and a 500 counts as
  // the cloud being unavailable.
  accept_failure("APPLIED");
  EXPECT_EQ(error_code_of(run()), "INVALID_SERVER_RESPONSE");
  reply(kFailurePath, 500, "");
  EXPECT_EQ(error_code_of(run()), "BACKEND_UNAVAILABLE");
}

TEST_F(DiagnosticPackage, UploadReplyMustConfirmThisPackage) {
  insert_events(2, kNowUnix - 60);
  auto package = build();
  ASSERT_TRUE(package);
  // Lower-case hex digest of the built package. Each reply below changes one field of a confirming
  // reply.
  const std::string digest = sha256_hex(std::as_const(*package).bytes()).value();
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto reply_with = [&](const std::string& command, const std::string& status, const std::string& sha,
                        const std::string& size) {
    return R"({"commandId":")" + command + R"(","status":")" + status + R"(","sha256":")" + sha +
           R"(","sizeBytes":)" + size + R"(,"expiresAt":"2026-12-21T08:00:00Z"})";
  };
  const std::string size = std::to_string(package->size());
  struct Case {
    const char* what;
    std::string data;
    const char* answer;
  };
  // The upper-case digest is refused, so the digest is compared case-sensitively. A different
  // command id, CLAIMED instead of APPLIED, or a size of 5,242,881 are refused as well.
  const Case cases[] = {
      {"confirmed", reply_with(kCommandId, "APPLIED", digest, size), "DIAGNOSTIC_PACKAGE_UPLOADED"},
      {"sha256 in upper case", reply_with(kCommandId, "APPLIED", upper, size), "INVALID_SERVER_RESPONSE"},
      {"another command", reply_with("01ARZ3NDEKTSV4RRFFQ69G5FAW", "APPLIED", digest, size), "INVALID_SERVER_RESPONSE"},
      {"not applied", reply_with(kCommandId, "CLAIMED", digest, size), "INVALID_SERVER_RESPONSE"},
      {"size over 5 MiB", reply_with(kCommandId, "APPLIED", digest, "5242881"), "INVALID_SERVER_RESPONSE"},
  };
  for (const auto& c : cases) {
    accept(kUploadPath, c.data);
    EXPECT_EQ(error_code_of(run()), c.answer) << c.what;
  }
  // The same clock and store give the same bytes: what was uploaded is the package built above.
  for (const auto& request : requests()) EXPECT_EQ(sha256_hex(request.body).value(), digest);
}

TEST(PackageEvents, CorrelationIdIsKeptWholeOrDropped) {
  struct Case {
    std::string stored;
    std::optional<std::string> packaged;
    std::string queried;
  };
  // 128 characters is the longest id kept; one more and the packaged event drops the id entirely
  // rather than cutting it. query_event_from_row keeps every stored value.
  const std::string longest(128, 'c');
  // '-', '.', ':' and '_' survive packaging, '/' does not, and an empty id becomes null.
  const Case cases[] = {
      {"run-1.a:b_C", "run-1.a:b_C", "run-1.a:b_C"},
      {longest, longest, longest},
      {longest + "c", std::nullopt, longest},
      {"a/b", std::nullopt, "a/b"},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    storage::DiagnosticEventRow row;
    row.id = 9;
    row.module = "SYNC";
    row.stage = "S";
    row.result = "FAILED";
    row.correlation_id = c.stored;
    EXPECT_EQ(package_event_from_row(row).correlation_id, c.packaged) << c.stored;
    EXPECT_EQ(query_event_from_row(row).correlation_id, c.queried) << c.stored;
  }
}

TEST(PackageEvents, RedactionCheck) {
  struct Case {
    const char* detail;
    bool fails;
  };
  // The phone check wants an unbroken run of 11 digits starting with 1 whose second digit is 3 to
  // 9. SQL is caught only as an ordered keyword pair such as SELECT … FROM, INSERT INTO or DELETE
  // FROM, and mixed case still counts; a lone keyword or the reverse order passes.
  const Case cases[] = {
      {"upstream said BEARER abc", true},
      {"a@b", true},
      {"call 13812345678 now", true},
      {"13812345678", true},
      {"12812345678", false},  // second digit outside 3-9
      {"1381234567", false},   // ten digits
      {"1381234567x8", false},
      {"SELECT id FROM t", true},
      {"select only", false},
      {"from select", false},
      {"Insert Into t", true},
      {"DELETE FROM t", true},
      {"timeout after 30 s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(detail_fails_redaction_check(c.detail), c.fails) << c.detail;
}

}  // namespace
}  // namespace brenvia::service
