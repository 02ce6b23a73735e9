// Test helper: runs the scripted fake cloud (tests/peers/fake_cloud/fake_cloud.py) as a child process on
// 127.0.0.1, scripts its replies and reads back every request it received. The process and its folder
// (certificates, log) go away with the object, also when a test fails.
//
//   auto cloud = FakeCloud::start();                       // HTTPS with a fresh CA
//   ASSERT_TRUE(cloud) << cloud.error();
//   FakeReply reply = FakeReply::json("GET", "/api/v1/middleware-devices/authorization", 200, body);
//   ASSERT_TRUE((*cloud)->set_replies({reply}));
//   ... point the client at (*cloud)->base_url() with (*cloud)->ca_file() ...
//   auto log = (*cloud)->log();                            // request line, header lines, body,
//                                                          // multipart parts as the fake parsed them
//
// A slow cloud: FakeReply::drip_ms drips the reply one byte at a time; FakeReply::hang_after_headers sends
// the head and then never the body. A cloud with memory: FakeReply::print_attempts_reply() keeps print
// attempts across requests and client processes, and print_attempts() reads them back. A cloud with a shipping
// world (shipments, a command queue with claim leases, runs, holds on the next request): world().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent-core/result.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::test_peers {

enum class FakeCloudTls : std::uint8_t {
  Default,    // HTTPS, TLS 1.2 and 1.3 offered
  None,       // plain HTTP
  Tls13Only,  // HTTPS, TLS 1.3 only
  Tls11Only,  // HTTPS, TLS 1.1 only (security level 0)
};

enum class FakeCloudCertificate : std::uint8_t {
  CaSigned,    // issued by the CA in ca_file()
  SelfSigned,  // a self-signed server certificate that no trust store holds
};

struct FakeCloudOptions {
  FakeCloudTls tls = FakeCloudTls::Default;
  FakeCloudCertificate certificate = FakeCloudCertificate::CaSigned;
  std::uint16_t port = 0;  // 0: any free port
};

// One scripted reply, used for requests whose method and target match.
struct FakeReply {
  std::string method;        // empty: any method
  std::string path;          // the exact request target, "/api/v1" and any query included
  std::string path_prefix;   // used instead of `path` when that is empty
  std::optional<int> times;  // applies this often, then the next matching reply is used

  int status = 200;
  std::string reason;                                        // empty: the standard reason phrase
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;
  // `count` bytes of one character instead of `body` (large replies).
  std::optional<std::pair<char, std::uint64_t>> body_fill;
  // The bytes of this file instead of `body`, read when the reply is sent and sent in pieces as read (whole
  // only where drip, truncation, a stall, chunking or {{body_sha256}} needs the whole body first).
  // A header value may hold "{{body_sha256}}": the fake puts the SHA-256 (lower-case hex) of the body there.
  std::string body_file;
  std::optional<std::uint64_t> announced_length;  // a Content-Length other than the real one
  bool no_content_length = false;                 // neither Content-Length nor chunked: ends with the close
  bool chunked = false;
  std::optional<std::uint32_t> chunk_size;
  std::uint32_t delay_ms = 0;  // before the status line
  std::optional<std::uint64_t> stall_after_bytes;
  std::uint32_t stall_ms = 0;
  std::optional<std::uint64_t> truncate_after_bytes;  // send that much of the body, then close
  // The whole reply, status line and headers included, one byte every `drip_ms` ms: no pause is long, the
  // reply as a whole takes as long as its length times the pause. 0: sent at once.
  std::uint32_t drip_ms = 0;
  // Sends the status line and headers, then nothing more and holds the connection open until the client
  // closes it (at most 10 minutes).
  bool hang_after_headers = false;

  // A reply built from the request it answers, in the cloud's success envelope (`body` is not read):
  // "items" one result per sent item ({"eventId","status":"SUCCESS"} unless `item_results_json`, a JSON
  // object {eventId: {"status":..,"retryable":..,"errorMessage":..}}, scripts it; `item_default_json`
  // replaces the default), "review_facts" the same with sourceOrderRef and the four counts, "sync_run"
  // {"syncRound": n rising by one per answer across the process, "targets": `targets_json` or []}.
  // "print_attempts" (on path_prefix "/api/v1/machine-shipping/", see print_attempts_reply()) keeps the
  // cloud's print attempts in the fake's memory, across every client process: a begin makes a PREPARED
  // attempt (deviceUniqueId "fake-device") and, repeated, answers it as it now stands; complete, abort and
  // unknown move PREPARED to COMPLETED (with the job and mode sent), ABORTED or RESULT_UNKNOWN (with the job
  // sent, or none); repeating the step that made the status answers the record again (the same job and mode;
  // for unknown no job or the same one); any other move is 409, an attempt it never began 404, a body
  // without what a step needs 400, each in a failure envelope with the status as its code. A reprint begins
  // for the shipment `reprint_shipments_json` ({commandId: shipmentUniqueId}) names, else 404. Scripted
  // failures are ordinary replies placed before this one (with `times`); the attempt does not move.
  std::string answer;
  std::string item_results_json;       // raw JSON object; empty: none
  std::string item_default_json;       // raw JSON object; empty: SUCCESS
  std::string targets_json;            // raw JSON array; empty: []
  std::string reprint_shipments_json;  // raw JSON object; empty: no reprint authorization

  // A reply with Content-Type application/json.
  static FakeReply json(std::string method, std::string path, int status, std::string body);
  // A generated answer (see `answer`) for every request with this method and path.
  static FakeReply generated(std::string method, std::string path, std::string answer);
  // The "print_attempts" answer for every POST below "/api/v1/machine-shipping/".
  static FakeReply print_attempts_reply();
};

// One print attempt as the fake cloud keeps it for the "print_attempts" answer.
struct FakePrintAttempt {
  std::string attempt_id;
  std::string purpose;  // "INITIAL" or "REPRINT"
  std::string shipment_unique_id;
  std::string parcel_unique_id;
  std::string status;  // "PREPARED", "COMPLETED", "ABORTED" or "RESULT_UNKNOWN"
  std::string printer_name;
  std::optional<std::uint32_t> spooler_job_id;
  std::optional<std::string> completion_mode;
  std::string label_sha256;               // lower case
  std::optional<std::string> error_code;  // the result-unknown's outcome code
};

// One part of a multipart/form-data body as the fake cloud parsed it.
struct RecordedPart {
  std::string name;
  std::optional<std::string> filename;      // none: no filename parameter
  std::optional<std::string> content_type;  // none: no Content-Type header in the part
  std::string body;
  std::string sha256;  // of `body`, lower-case hex, computed by the fake cloud

  friend bool operator==(const RecordedPart&, const RecordedPart&) = default;
};

struct RecordedRequest {
  std::string head;  // request line and header lines exactly as received, with the blank line
  std::string request_line;
  std::vector<std::string> header_lines;  // in order, without CR LF
  std::string body;
  std::optional<std::string> tls_version;  // "TLSv1.2", ...; none on plain HTTP
  std::string response_state;              // "pending", "complete" or "aborted" (client went away)
  std::uint64_t response_bytes_sent = 0;
  // For multipart/form-data requests: the parts in order, or why the body was refused (the fake cloud then
  // answered 400 without using a scripted reply).
  std::vector<RecordedPart> parts;
  std::string multipart_error;
  // When the fake read the request head and when its reply was sent (or cut off), on the machine's monotonic
  // clock, which std::chrono::steady_clock reads too; none while pending.
  std::optional<std::chrono::steady_clock::duration> received_at;
  std::optional<std::chrono::steady_clock::duration> settled_at;
};

struct FakeCloudLog {
  std::vector<RecordedRequest> requests;
  std::vector<std::string> tls_failures;  // handshakes the server saw fail
};

class FakeCloud {
 public:
  static Result<std::unique_ptr<FakeCloud>, std::string> start(const FakeCloudOptions& options = {});
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // The plain-HTTP control API, for scripts that drive the fake themselves (the demo organisation's script).
  std::uint16_t control_port() const noexcept { return control_port_; }
  bool secure() const noexcept { return secure_; }
  // The CA that issued the server certificate (also made in self-signed mode, where it does not help).
  const std::string& ca_file() const noexcept { return ca_file_; }
  // "<scheme>://127.0.0.1:<port>/api/v1".
  std::string base_url() const;

  Result<void, std::string> set_replies(const std::vector<FakeReply>& replies);
  Result<void, std::string> add_reply(const FakeReply& reply);
  // Every request so far; waits up to `settle_ms` for replies still being sent.
  Result<FakeCloudLog, std::string> log(std::uint32_t settle_ms = 5000);
  Result<void, std::string> clear_log();
  // The print attempts of the "print_attempts" answer, in the order they were begun.
  Result<std::vector<FakePrintAttempt>, std::string> print_attempts();
  // Forgets replies, requests, print attempts and the shipping world.
  Result<void, std::string> reset();
  // One request to the shipping world's control API (`path` below "/world/", see shipping_world.py): its JSON
  // reply text.
  Result<std::string, std::string> world(const char* method, const std::string& path, const std::string& body = "{}");

 private:
  FakeCloud() = default;
  Result<std::string, std::string> control(const char* method, const std::string& path, const std::string& body);
  void stop();

  pid_t pid_ = -1;
  std::optional<TempFolder> workdir_;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
  bool secure_ = true;
  std::string ca_file_;
};

}  // namespace brenvia::test_peers
