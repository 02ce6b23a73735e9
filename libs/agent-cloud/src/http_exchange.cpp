#include "http_exchange.hpp"

#include "agent-cloud/curl_memory.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "trust_store.hpp"

namespace brenvia::cloud::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kCaptureUnits = 128;  // WinHTTP's 256-byte buffer, terminator included
// How often a waiting exchange looks at the stop flag.
constexpr std::int64_t kStopCheckMs = 100;


std::string_view trim_http_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// What the exchange's callbacks see and keep.
struct Transfer {
  std::uint64_t limit = 0;
  std::string body;
  SecretBuffer* held_body = nullptr;
  bool over_limit = false;
  std::optional<std::string> capture_name;
  std::optional<std::string> captured_raw;
  bool capture_seen = false;
  X509_STORE* trust_store = nullptr;
  const std::atomic<bool>* stop_requested = nullptr;
  // The streaming form: the handle (for the status), the sink and what it has taken.
  CURL* easy = nullptr;
  const std::function<bool(std::span<const std::uint8_t>)>* sink = nullptr;
  std::uint64_t sunk = 0;
  bool body_skipped = false;
  bool sink_failed = false;
};

// A held body gets its whole room at once when the reply announces a length within the limit (a larger one
// is cut off by the limit anyway): growing would copy the bytes received so far.
void reserve_announced_body(Transfer& transfer, std::string_view line) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !ascii_iequals(line.substr(0, colon), "Content-Length")) return;
  const std::string_view digits = trim_http_blanks(line.substr(colon + 1));
  if (digits.empty() || digits.size() > 19) return;
  std::uint64_t length = 0;
  for (char c : digits) {
    if (!is_ascii_digit(c)) return;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (length <= transfer.limit && length > transfer.held_body->capacity() && transfer.held_body->empty()) {
    transfer.held_body->reserve(static_cast<std::size_t>(length));
  }
}

bool stop_requested(const std::atomic<bool>* flag) { return flag != nullptr && flag->load(); }

// curl calls this while the exchange runs; a non-zero answer abandons it (CURLE_ABORTED_BY_CALLBACK).
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return stop_requested(static_cast<Transfer*>(user)->stop_requested) ? 1 : 0;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer->sink != nullptr) {
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      // Only a 200 reply's body is wanted; the exchange ends here with its status.
      transfer->body_skipped = true;
      return 0;
    }
    if (bytes > transfer->limit - std::min<std::uint64_t>(transfer->sunk, transfer->limit)) {
      transfer->over_limit = true;
      return 0;
    }
    if (!(*transfer->sink)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), bytes))) {
      transfer->sink_failed = true;
      return 0;
    }
    transfer->sunk += bytes;
    return bytes;
  }
  const std::size_t held = transfer->held_body != nullptr ? transfer->held_body->size() : transfer->body.size();
  if (held + bytes > transfer->limit) {
    // Cut the exchange off before keeping bytes over the limit; the rest is never read.
    transfer->over_limit = true;
    return 0;
  }
  if (transfer->held_body != nullptr) {
    transfer->held_body->append(std::string_view(data, bytes));
  } else {
    transfer->body.append(data, bytes);
  }
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim 1xx reply): only the final reply's headers count.
    transfer->captured_raw.reset();
    transfer->capture_seen = false;
    return bytes;
  }
  if (transfer->held_body != nullptr) reserve_announced_body(*transfer, line);
  if (!transfer->capture_name || transfer->capture_seen) return bytes;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return bytes;
  if (!ascii_iequals(line.substr(0, colon), *transfer->capture_name)) return bytes;
  transfer->capture_seen = true;
  transfer->captured_raw = std::string(trim_http_blanks(line.substr(colon + 1)));
  return bytes;
}

// Hands the connection the shared, already parsed trust store (curl is told to read no CA file itself).
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->trust_store == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), transfer->trust_store);
  return CURLE_OK;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Owns the header list handed to curl; wipe() zeroes every copied line before it is freed.
class HeaderList {
 public:
  ~HeaderList() {
    wipe();
    curl_slist_free_all(list_);
  }
  bool add(std::string_view line) {
    std::string copy(line);
    curl_slist* next = curl_slist_append(list_, copy.c_str());
    zeroize_secret_text(copy);
    if (next == nullptr) return false;
    list_ = next;
    return true;
  }
  void wipe() noexcept {
    for (curl_slist* item = list_; item != nullptr; item = item->next) {
      if (item->data != nullptr) secure_zero(item->data, std::char_traits<char>::length(item->data));
    }
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

bool fill_header_list(const SecretBuffer& block, HeaderList& list, bool& has_content_type, bool send_accept) {
  std::string_view rest = block.view();
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) return false;
    const std::string_view line = rest.substr(0, end);
    if (ascii_iequals(line.substr(0, line.find(':')), "Content-Type")) has_content_type = true;
    if (!list.add(line)) return false;
    rest.remove_prefix(end + 2);
  }
  // curl's own additions that the platform does not make: "Expect: 100-continue" for large bodies and a
  // form Content-Type on a POST without one.
  if (!list.add("Expect:")) return false;
  // curl's default "Accept: */*", for a request that carries none.
  if (!send_accept && !list.add("Accept:")) return false;
  if (!has_content_type && !list.add("Content-Type:")) return false;
  return true;
}

std::string request_url(const CloudBaseUrl& base, std::string_view object_name) {
  std::string url = base.secure ? "https://" : "http://";
  const bool ipv6 = base.host.find(':') != std::string::npos;
  url += ipv6 ? "[" + base.host + "]" : base.host;
  url += ":" + std::to_string(base.port);
  url += object_name;
  return url;
}

template <class T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// Sets every option of the exchange; false when curl refuses one.
bool configure(CURL* easy, const ExchangeRequest& request, const std::string& url, Transfer& transfer,
               const HeaderList& headers) {
  bool ok =
      set(easy, CURLOPT_URL, url.c_str()) && set(easy, CURLOPT_PROTOCOLS_STR, "http,https") &&
      set(easy, CURLOPT_PATH_AS_IS, 1L) && set(easy, CURLOPT_NOSIGNAL, 1L) && set(easy, CURLOPT_PROXY, "") &&
      set(easy, CURLOPT_NOPROXY, "*") && set(easy, CURLOPT_FOLLOWLOCATION, 0L) && set(easy, CURLOPT_FORBID_REUSE, 1L) &&
      set(easy, CURLOPT_FRESH_CONNECT, 1L) && set(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) &&
      set(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L) && set(easy, CURLOPT_USERAGENT, request.user_agent.c_str()) &&
      set(easy, CURLOPT_HTTPHEADER, headers.get()) && set(easy, CURLOPT_WRITEFUNCTION, &on_body) &&
      set(easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer)) && set(easy, CURLOPT_HEADERFUNCTION, &on_header) &&
      set(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  if (!ok) return false;
  if (request.body_sink) {
    // Pieces of up to 64 KiB; the limit is judged on each piece of a 200 body (any other body is not read).
    if (!set(easy, CURLOPT_BUFFERSIZE, 65536L)) return false;
  } else if (!set(easy, CURLOPT_MAXFILESIZE_LARGE,
                  static_cast<curl_off_t>(std::min<std::uint64_t>(request.max_response_bytes, INT64_MAX)))) {
    return false;
  }

  // curl bounds name resolution, connect and TLS handshake together: they get the sum of both time-outs.
  if (request.resolve_ms > 0 && request.connect_ms > 0 &&
      !set(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.resolve_ms) + request.connect_ms)) {
    return false;
  }
  // The overall limit as a hard total rather than curl's low-speed limit: a low-speed limit only judges an
  // average rate over whole seconds, so a peer dripping just above the rate would still hold the call for
  // ever, while a total ends every exchange at a time known before it starts.
  if (request.overall_limit && !set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(overall_time_limit_ms(request)))) {
    return false;
  }
  if (request.stop_requested != nullptr) {
    ok = set(easy, CURLOPT_NOPROGRESS, 0L) && set(easy, CURLOPT_XFERINFOFUNCTION, &on_progress) &&
         set(easy, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    if (!ok) return false;
  }

  if (request.base.secure) {
    ok = set(easy, CURLOPT_SSLVERSION,
             static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2)) &&
         set(easy, CURLOPT_SSL_VERIFYPEER, 1L) && set(easy, CURLOPT_SSL_VERIFYHOST, 2L) &&
         set(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L) && set(easy, CURLOPT_CAINFO, nullptr) &&
         set(easy, CURLOPT_CAPATH, nullptr) && set(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context) &&
         set(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&transfer));
    if (!ok) return false;
  }

  // The method goes out as given. Any body (even an empty one) is request data with its length; a POST
  // without a body still announces length 0, as the platform does.
  const bool is_get = request.method == "GET";
  const bool sends_data = request.body.has_value() || !is_get;
  if (sends_data) {
    static const std::uint8_t kEmpty = 0;
    const void* data = request.body && !request.body->empty() ? request.body->data() : &kEmpty;
    const curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
    ok = set(easy, CURLOPT_POST, 1L) && set(easy, CURLOPT_POSTFIELDSIZE_LARGE, size) &&
         set(easy, CURLOPT_POSTFIELDS, data);
    if (ok && request.method != "POST") ok = set(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    ok = set(easy, CURLOPT_HTTPGET, 1L);
  }
  return ok;
}

// The progress curl has made in either direction, to tell a stalled exchange from a slow one.
curl_off_t bytes_moved(CURL* easy) {
  curl_off_t up = 0, down = 0, headers = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
  long header_bytes = 0;
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &header_bytes);
  headers = header_bytes;
  return up + down + headers;
}

bool connection_established(CURL* easy, bool secure) {
  curl_off_t connected_us = 0;
  curl_easy_getinfo(easy, secure ? CURLINFO_APPCONNECT_TIME_T : CURLINFO_CONNECT_TIME_T, &connected_us);
  return connected_us > 0;
}

enum class RunOutcome { Done, TimedOut, Stopped, Failed };

// Drives the one handle, cutting it off when it pauses longer than the send/receive time-out, when the
// deadline runs out or when the stop flag is set. (curl's own low-speed limit only counts whole seconds.)
// curl's progress callback abandons a transfer on the stop flag; the loop looks at the flag too, because
// curl does not call that callback in every phase (name resolution among them).
RunOutcome run(CURLM* multi, CURL* easy, const ExchangeRequest& request, CURLcode& result) {
  auto last_activity = Clock::now();
  curl_off_t last_moved = 0;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return RunOutcome::Failed;
    if (running == 0) break;
    if (stop_requested(request.stop_requested)) return RunOutcome::Stopped;

    const auto now = Clock::now();
    const curl_off_t moved = bytes_moved(easy);
    if (moved != last_moved || !connection_established(easy, request.base.secure)) {
      last_moved = moved;
      last_activity = now;
    }
    std::int64_t wait_ms = request.stop_requested != nullptr ? kStopCheckMs : 1000;
    if (request.deadline) {
      const std::int64_t left = request.deadline->time_left_ms(now);
      if (left < 1) return RunOutcome::TimedOut;
      wait_ms = std::min(wait_ms, left);
    }
    if (request.io_ms > 0) {
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_activity).count();
      if (idle >= request.io_ms) return RunOutcome::TimedOut;
      wait_ms = std::min<std::int64_t>(wait_ms, request.io_ms - idle);
    }
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<std::int64_t>(wait_ms, 1)), nullptr) != CURLM_OK) {
      return RunOutcome::Failed;
    }
  }
  int pending = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &pending)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      result = message->data.result;
      return RunOutcome::Done;
    }
  }
  return RunOutcome::Failed;
}

}  // namespace

namespace {

bool splits_line(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

bool append_header_line(SecretBuffer& block, std::string_view name, std::string_view value) {
  if (splits_line(value)) return false;
  block.append(name);
  block.append(": ");
  block.append(value);
  block.append("\r\n");
  return true;
}

bool append_bearer_line(SecretBuffer& block, std::string_view token) {
  if (splits_line(token)) return false;
  block.append("Authorization: Bearer ");
  block.append(token);
  block.append("\r\n");
  return true;
}

std::optional<std::string> captured_header_value(std::string_view raw_value) {
  std::size_t units = 0;
  for (std::size_t offset = 0; offset < raw_value.size();) {
    const auto decoded = decode_utf8_at(raw_value, offset);
    if (!decoded) return std::nullopt;
    units += decoded->value > 0xFFFF ? 2 : 1;
    offset += decoded->length;
  }
  if (units >= kCaptureUnits) return std::nullopt;
  std::string_view value = raw_value;
  while (!value.empty() && value.back() == '\0') value.remove_suffix(1);
  value = trim_white_space(value);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

std::int64_t overall_time_limit_ms(const ExchangeRequest& request) {
  static constexpr CloudTimeouts kDefaults{};
  auto positive_or = [](std::int32_t value, std::int32_t fallback) -> std::int64_t {
    return value > 0 ? value : fallback;
  };
  const std::int64_t sum = positive_or(request.resolve_ms, kDefaults.resolve_ms) +
                           positive_or(request.connect_ms, kDefaults.connect_ms) +
                           2 * positive_or(request.io_ms, kDefaults.machine_agent_io_ms) + request.extra_time_limit_ms;
  return std::max<std::int64_t>(sum, 1);
}

CloudResult<CloudResponse> perform_exchange(ExchangeRequest& request) {
  if (stop_requested(request.stop_requested)) {
    // Stopping: no connection is opened. The header block is wiped as after any send.
    secure_zero(request.header_block.bytes());
    return fail(cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  }
  init_curl_with_wiped_memory();
  Transfer transfer;
  transfer.stop_requested = request.stop_requested;
  transfer.limit = request.max_response_bytes;
  transfer.capture_name = request.captured_header;
  TrustStoreRef trust_store;
  if (request.base.secure) {
    TrustStoreFiles files = system_trust_files();
    files.extra_ca_file = request.extra_ca_file;
    trust_store = (request.trust_stores != nullptr ? *request.trust_stores : process_trust_stores()).acquire(files);
    transfer.trust_store = trust_store.get();
  }
  transfer.held_body = request.held_body;
  if (transfer.held_body != nullptr) transfer.held_body->clear();
  if (request.body_sink) transfer.sink = &request.body_sink;
  request.body_sink_failed = false;

  HeaderList headers;
  bool has_content_type = false;
  const bool headers_ok = fill_header_list(request.header_block, headers, has_content_type, request.send_accept);

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  transfer.easy = easy.get();
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  const std::string url = request_url(request.base, request.object_name);

  RunOutcome outcome = RunOutcome::Failed;
  CURLcode result = CURLE_OK;
  const bool trust_ok = !request.base.secure || transfer.trust_store != nullptr;
  if (headers_ok && trust_ok && easy && multi && configure(easy.get(), request, url, transfer, headers) &&
      curl_multi_add_handle(multi.get(), easy.get()) == CURLM_OK) {
    outcome = run(multi.get(), easy.get(), request, result);
    curl_multi_remove_handle(multi.get(), easy.get());
  }
  // The header block and curl's copies of its lines exist only for the send.
  secure_zero(request.header_block.bytes());
  headers.wipe();

  if (outcome != RunOutcome::Done) return fail(cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  if (transfer.sink_failed) {
    request.body_sink_failed = true;
    return fail(cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  }
  // A reply whose body was left unread on purpose ended the transfer with a write error: its status stands.
  if (transfer.body_skipped && result == CURLE_WRITE_ERROR) result = CURLE_OK;
  if (transfer.over_limit || result == CURLE_FILESIZE_EXCEEDED) {
    return fail(cloud_error(AgentErrorCode::INVALID_SERVER_RESPONSE));
  }
  if (result != CURLE_OK) return fail(cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));

  long status = 0;
  if (curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status <= 0) {
    return fail(cloud_error(AgentErrorCode::BACKEND_UNAVAILABLE));
  }
  CloudResponse response;
  response.status = static_cast<std::uint32_t>(status);
  response.body = std::move(transfer.body);
  if (transfer.captured_raw) response.captured_header_value = captured_header_value(*transfer.captured_raw);
  return response;
}

}  // namespace brenvia::cloud::detail
