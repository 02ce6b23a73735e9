/*
 * Runs the Python fake cloud as a child process and drives it over its plain-HTTP control port.
 * start() launches the script through start_peer and reads the ports, scheme and CA file from its
 * ready line. After that, every method goes through control(), one curl request to 127.0.0.1.
 * Replies are turned into JSON rules by write_reply and sent to /rules. The request log and the
 * print attempts come back as JSON trees and are copied field by field into RecordedRequest and
 * FakePrintAttempt. stop() asks the process to shut down, waits for it to exit and only then drops
 * the work folder.
 */
#include "peers/fake_cloud.hpp"

#include <curl/curl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "agent-core/encoding.hpp"
#include "agent-json/tree.hpp"
#include "agent-json/writer.hpp"
#include "peers/peer_process.hpp"

namespace brenvia::test_peers {
namespace {

using json::CanonicalTree;

// How long start() waits for the ready line in the fake's log before giving up on the process.
constexpr int kReadyTimeoutMs = 30000;

// Maps the option to the script's --tls value. The trailing return covers a value outside the
// enum, which the switch does not handle.
std::string tls_argument(FakeCloudTls tls) {
  switch (tls) {
    case FakeCloudTls::Default:
      return "default";
    case FakeCloudTls::None:
      return "none";
    case FakeCloudTls::Tls13Only:
      return "tls13-only";
    case FakeCloudTls::Tls11Only:
      return "tls11-only";
  }
  return "default";
}

// The value after "name=" in the ready line.
std::string ready_field(const std::string& line, const std::string& name) {
  // The leading space anchors the name at a field boundary, so " port=" cannot match inside
  // "control_port=". In "FAKE_CLOUD_READY control_port=9001 port=8443", the name "port" gives
  // "8443".
  const std::string marker = " " + name + "=";
  const std::size_t start = line.find(marker);
  if (start == std::string::npos) return {};
  const std::size_t from = start + marker.size();
  // The value runs to the next space, or to the end of the line for the last field.
  const std::size_t end = line.find(' ', from);
  return line.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// curl write callback that appends each piece to the std::string passed as user data. Returning
// the full size tells curl every byte was taken; any other count would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Writes one rule with only the fields the test set, leaving the rest to the fake's own defaults.
// path wins over path_prefix. The body comes from body_fill, else body_file, else body, in that
// order.
void write_reply(json::Writer& w, const FakeReply& reply) {
  w.begin_object();
  if (!reply.method.empty()) {
    w.key("method");
    w.write_string(reply.method);
  }
  if (!reply.path.empty()) {
    w.key("path");
    w.write_string(reply.path);
  } else if (!reply.path_prefix.empty()) {
    w.key("path_prefix");
    w.write_string(reply.path_prefix);
  }
  if (reply.times) {
    w.key("times");
    w.write_i64(*reply.times);
  }
  w.key("status");
  w.write_i64(reply.status);
  if (!reply.reason.empty()) {
    w.key("reason");
    w.write_string(reply.reason);
  }
  w.key("headers");
  w.begin_array();
  for (const auto& [name, value] : reply.headers) {
    w.begin_array();
    w.write_string(name);
    w.write_string(value);
    w.end_array();
  }
  w.end_array();
  if (reply.body_fill) {
    w.key("body_fill");
    w.begin_object();
    w.key("byte");
    // The fill byte travels as a one-character string, and the count as a separate number.
    w.write_string(std::string(1, reply.body_fill->first));
    w.key("count");
    w.write_u64(reply.body_fill->second);
    w.end_object();
  } else if (!reply.body_file.empty()) {
    w.key("body_file");
    w.write_string(reply.body_file);
  } else {
    // Base64 keeps any bytes, valid UTF-8 or not.
    w.key("body_b64");
    w.write_string(base64_encode(reply.body));
  }
  // no_content_length takes precedence over announced_length; null asks the fake to send no
  // Content-Length at all.
  if (reply.no_content_length) {
    w.key("content_length");
    w.write_null();
  } else if (reply.announced_length) {
    w.key("content_length");
    w.write_u64(*reply.announced_length);
  }
  // For the plain uint32 fields, 0 means unset and is left out. For example, delay_ms 0 is omitted
  // and delay_ms 250 is written as 250. The optional fields are written whenever they hold a
  // value, 0 included.
  const std::pair<const char*, std::optional<std::uint64_t>> numbers[] = {
      {"chunk_size", reply.chunk_size},
      {"delay_ms", reply.delay_ms ? std::optional<std::uint64_t>(reply.delay_ms) : std::nullopt},
      {"stall_after_bytes", reply.stall_after_bytes},
      {"stall_ms", reply.stall_ms ? std::optional<std::uint64_t>(reply.stall_ms) : std::nullopt},
      {"truncate_after_bytes", reply.truncate_after_bytes},
      {"drip_ms", reply.drip_ms ? std::optional<std::uint64_t>(reply.drip_ms) : std::nullopt},
  };
  for (const auto& [name, value] : numbers) {
    if (!value) continue;
    w.key(name);
    w.write_u64(*value);
  }
  if (reply.chunked) {
    w.key("chunked");
    w.write_bool(true);
  }
  if (reply.hang_after_headers) {
    w.key("hang_after_headers");
    w.write_bool(true);
  }
  // The raw JSON fields are sent only together with a generated answer. write_raw inserts their
  // text unchanged, so each must already be valid JSON.
  if (!reply.answer.empty()) {
    w.key("answer");
    w.write_string(reply.answer);
    const std::pair<const char*, const std::string*> raw[] = {
        {"item_results", &reply.item_results_json},
        {"item_default", &reply.item_default_json},
        {"targets", &reply.targets_json},
        {"reprint_shipments", &reply.reprint_shipments_json},
    };
    for (const auto& [name, text] : raw) {
      if (text->empty()) continue;
      w.key(name);
      w.write_raw(*text);
    }
  }
  w.end_object();
}

// Gives "" when the key is missing or not a string; optional_text below keeps that case apart as
// nullopt.
std::string text_member(const CanonicalTree& object, std::string_view key) {
  const CanonicalTree* value = object.find(key);
  return value != nullptr && value->as_string() != nullptr ? *value->as_string() : std::string();
}

std::string decode_base64_text(const std::string& text) {
  auto bytes = base64_decode(text);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::optional<std::string> optional_text(const CanonicalTree& object, std::string_view key) {
  const CanonicalTree* value = object.find(key);
  if (value == nullptr || value->as_string() == nullptr) return std::nullopt;
  return *value->as_string();
}

RecordedPart to_part(const CanonicalTree& item) {
  RecordedPart part;
  part.name = text_member(item, "name");
  part.filename = optional_text(item, "filename");
  part.content_type = optional_text(item, "content_type");
  part.body = decode_base64_text(text_member(item, "body_b64"));
  part.sha256 = text_member(item, "sha256");
  return part;
}

// Splits the decoded head at CR LF: the first line becomes the request line and the following
// lines become headers, stopping at the blank line. "GET /x HTTP/1.1\r\nHost: a\r\n\r\n" gives
// "GET /x HTTP/1.1" and {"Host: a"}.
RecordedRequest to_record(const CanonicalTree& item) {
  RecordedRequest record;
  record.head = decode_base64_text(text_member(item, "head_b64"));
  record.body = decode_base64_text(text_member(item, "body_b64"));
  std::string_view rest = record.head;
  bool first = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    if (line.empty()) break;
    if (first)
      record.request_line = std::string(line);
    else
      record.header_lines.emplace_back(line);
    first = false;
    // A head without a final CR LF still contributes its last line, and then the loop ends.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 2);
  }
  record.tls_version = optional_text(item, "tls_version");
  if (const CanonicalTree* parts = item.find("parts"); parts != nullptr && parts->as_array() != nullptr) {
    for (const auto& part : *parts->as_array()) record.parts.push_back(to_part(part));
  }
  record.multipart_error = text_member(item, "multipart_error");
  record.response_state = text_member(item, "response_state");
  if (const CanonicalTree* sent = item.find("response_bytes_sent"); sent != nullptr && sent->as_number() != nullptr) {
    // The tree keeps numbers as their text, so the count is parsed here; text strtoull cannot read
    // becomes 0.
    record.response_bytes_sent = std::strtoull(sent->as_number()->text.c_str(), nullptr, 10);
  }
  // The fake reports both times as seconds on the monotonic clock. For example, 12.5 becomes a
  // steady_clock duration of 12.5 s, which tests can compare with
  // steady_clock::now().time_since_epoch().
  for (auto [key, into] :
       {std::pair{"received_at", &record.received_at}, std::pair{"settled_at", &record.settled_at}}) {
    if (const CanonicalTree* at = item.find(key); at != nullptr && at->as_number() != nullptr) {
      *into = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(std::strtod(at->as_number()->text.c_str(), nullptr)));
    }
  }
  return record;
}

std::optional<std::uint32_t> optional_job(const CanonicalTree& object, std::string_view key) {
  const CanonicalTree* value = object.find(key);
  if (value == nullptr || value->as_number() == nullptr) return std::nullopt;
  // Parsed as unsigned long and narrowed to 32 bits; a missing or non-numeric member gives
  // nullopt.
  return static_cast<std::uint32_t>(std::strtoul(value->as_number()->text.c_str(), nullptr, 10));
}

FakePrintAttempt to_print_attempt(const CanonicalTree& item) {
  FakePrintAttempt attempt;
  attempt.attempt_id = text_member(item, "attemptId");
  attempt.purpose = text_member(item, "purpose");
  attempt.shipment_unique_id = text_member(item, "shipmentUniqueId");
  attempt.parcel_unique_id = text_member(item, "parcelUniqueId");
  attempt.status = text_member(item, "status");
  attempt.printer_name = text_member(item, "printerName");
  attempt.spooler_job_id = optional_job(item, "spoolerJobId");
  attempt.completion_mode = optional_text(item, "completionMode");
  attempt.label_sha256 = text_member(item, "labelSha256");
  attempt.error_code = optional_text(item, "errorCode");
  return attempt;
}

}  // namespace

FakeReply FakeReply::json(std::string method, std::string path, int status, std::string body) {
  FakeReply reply;
  reply.method = std::move(method);
  reply.path = std::move(path);
  reply.status = status;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body = std::move(body);
  return reply;
}

FakeReply FakeReply::generated(std::string method, std::string path, std::string answer) {
  FakeReply reply;
  reply.method = std::move(method);
  reply.path = std::move(path);
  reply.answer = std::move(answer);
  return reply;
}

// path_prefix matches every POST target below the machine-shipping API, so one rule serves begin,
// complete, abort and unknown.
FakeReply FakeReply::print_attempts_reply() {
  FakeReply reply;
  reply.method = "POST";
  reply.path_prefix = "/api/v1/machine-shipping/";
  reply.answer = "print_attempts";
  return reply;
}

Result<std::unique_ptr<FakeCloud>, std::string> FakeCloud::start(const FakeCloudOptions& options) {
  // curl_global_init runs once per process and before any easy handle that control() creates.
  static std::once_flag curl_once;
  std::call_once(curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<FakeCloud> cloud(new FakeCloud());
  // The work folder holds the fake's log and certificates. The ready line is searched for in that
  // log, so the folder must exist before the process starts.
  cloud->workdir_ = TempFolder::make("brenvia-fake-cloud");
  if (!cloud->workdir_) return fail(std::string("cannot make the fake cloud's folder"));
  const std::string workdir = cloud->workdir_->string();

  auto started = start_peer(
      {BRENVIA_PYTHON3, BRENVIA_FAKE_CLOUD_SCRIPT, "--workdir", workdir, "--tls", tls_argument(options.tls), "--cert",
       options.certificate == FakeCloudCertificate::SelfSigned ? "self-signed" : "ca-signed", "--port",
       std::to_string(options.port)},
      workdir + "/fake_cloud.log", "FAKE_CLOUD_READY", std::chrono::milliseconds(kReadyTimeoutMs));
  // An early return destroys the half-built object; its destructor then finds pid_ still -1 and
  // only removes the folder.
  if (!started) return fail("the fake cloud: " + started.error());
  cloud->pid_ = started->pid;
  const std::string& line = started->ready_line;

  // With options.port 0, the fake picks a free port, so the real ports are known only from the
  // ready line.
  cloud->port_ = static_cast<std::uint16_t>(std::stoi(ready_field(line, "port")));
  cloud->control_port_ = static_cast<std::uint16_t>(std::stoi(ready_field(line, "control_port")));
  cloud->secure_ = ready_field(line, "scheme") == "https";
  cloud->ca_file_ = ready_field(line, "ca_file");
  return cloud;
}

FakeCloud::~FakeCloud() { stop(); }

// Safe to call more than once: pid_ is reset to -1, so the destructor after an explicit stop only
// drops the folder. A failed shutdown request is ignored, and the wait still runs.
void FakeCloud::stop() {
  if (pid_ > 0) {
    (void)control("POST", "/shutdown", "");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    pid_t done = 0;
    // Polls every 10 ms without blocking, for at most 3 s.
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Only a child still running at the deadline is killed. The folder is reset afterwards, so its
    // files are no longer in use.
    if (done == 0) kill_peer(pid_);
    pid_ = -1;
  }
  workdir_.reset();
}

std::string FakeCloud::base_url() const {
  return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/api/v1";
}

// Uses a fresh easy handle per call. The empty proxy keeps proxy environment variables from
// rerouting loopback, NOSIGNAL keeps curl from using signals, and each request is capped at 30 s.
Result<std::string, std::string> FakeCloud::control(const char* method, const std::string& path,
                                                    const std::string& body) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return fail(std::string("curl_easy_init failed"));
  const std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + path;
  std::string reply;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // A GET sends no body. The other methods send `body` with an explicit size, so an empty string
  // goes out with length 0.
  if (std::string_view(method) != "GET") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply);
  const CURLcode code = curl_easy_perform(easy);
  long status = 0;
  // The status is read before the handle is cleaned up; it stays 0 if no response arrived.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  if (code != CURLE_OK) return fail(std::string("control request failed: ") + curl_easy_strerror(code));
  // A transfer that completed still fails unless the control API answered 200.
  if (status != 200) return fail("control request " + path + " answered " + std::to_string(status));
  return reply;
}

Result<std::string, std::string> FakeCloud::world(const char* method, const std::string& path,
                                                  const std::string& body) {
  // Keeps world() inside the shipping world's part of the control API.
  if (!path.starts_with("/world/")) return fail("not a shipping world path: " + path);
  return control(method, path, body);
}

// Replaces the fake's whole rule list with a PUT of {"rules":[...]}; add_reply instead appends a
// single rule with a POST.
Result<void, std::string> FakeCloud::set_replies(const std::vector<FakeReply>& replies) {
  json::Writer w;
  w.begin_object();
  w.key("rules");
  w.begin_array();
  for (const auto& reply : replies) write_reply(w, reply);
  w.end_array();
  w.end_object();
  auto text = std::move(w).finish();
  if (!text) return fail("cannot write the script: " + text.error().message());
  auto reply = control("PUT", "/rules", *text);
  if (!reply) return fail(std::move(reply).error());
  return {};
}

Result<void, std::string> FakeCloud::add_reply(const FakeReply& reply) {
  json::Writer w;
  write_reply(w, reply);
  auto text = std::move(w).finish();
  if (!text) return fail("cannot write the reply: " + text.error().message());
  auto answer = control("POST", "/rules", *text);
  if (!answer) return fail(std::move(answer).error());
  return {};
}

Result<FakeCloudLog, std::string> FakeCloud::log(std::uint32_t settle_ms) {
  // settled_ms lets the fake wait up to that long for replies still in progress before it answers
  // with the log.
  auto reply = control("GET", "/requests?settled_ms=" + std::to_string(settle_ms), "");
  if (!reply) return fail(std::move(reply).error());
  auto tree = json::parse_tree_l(*reply);
  if (!tree) return fail("unreadable request log: " + tree.error().message());
  FakeCloudLog log;
  if (const CanonicalTree* requests = tree->find("requests"); requests != nullptr && requests->as_array() != nullptr) {
    for (const auto& item : *requests->as_array()) log.requests.push_back(to_record(item));
  }
  if (const CanonicalTree* failures = tree->find("tls_failures"); failures != nullptr && failures->as_array() != nullptr) {
    for (const auto& item : *failures->as_array()) {
      // Entries that are not strings are skipped.
      if (item.as_string() != nullptr) log.tls_failures.push_back(*item.as_string());
    }
  }
  return log;
}

Result<void, std::string> FakeCloud::clear_log() {
  auto reply = control("DELETE", "/requests", "");
  if (!reply) return fail(std::move(reply).error());
  return {};
}

Result<std::vector<FakePrintAttempt>, std::string> FakeCloud::print_attempts() {
  auto reply = control("GET", "/print-attempts", "");
  if (!reply) return fail(std::move(reply).error());
  auto tree = json::parse_tree_l(*reply);
  if (!tree) return fail("unreadable print attempts: " + tree.error().message());
  std::vector<FakePrintAttempt> attempts;
  if (const CanonicalTree* items = tree->find("attempts"); items != nullptr && items->as_array() != nullptr) {
    for (const auto& item : *items->as_array()) attempts.push_back(to_print_attempt(item));
  }
  return attempts;
}

// Clears the fake's state while leaving the process and its ports unchanged.
Result<void, std::string> FakeCloud::reset() {
  auto reply = control("POST", "/reset", "");
  if (!reply) return fail(std::move(reply).error());
  return {};
}

}  // namespace brenvia::test_peers
