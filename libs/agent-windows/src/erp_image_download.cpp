#include "agent-windows/erp_image_download.hpp"

#include "agent-cloud/curl_memory.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <optional>

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "agent-core/build_config.hpp"

namespace brenvia::windows {
namespace {

using Failure = ErpImageDownloadFailure;
using DownloadResult = Result<ErpImageBytes, ErpImageDownloadError>;

ErpImageDownloadError failed(Failure kind) { return ErpImageDownloadError{kind, 0}; }

ErpImageDownloadError not_found(long status) {
  return ErpImageDownloadError{Failure::NotFound, static_cast<std::uint16_t>(status > 65535 ? 65535 : status)};
}


struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// Where one request goes: the scheme, host and port as a URL, and the request target (path and the rest).
struct RequestTarget {
  bool secure = false;
  std::string origin;
  std::string target;
};

// Splits a parsed address; none when it has no usable scheme or no host. User name, password and login
// options are removed from the handle, so neither this request nor a redirect resolved from it carries them.
std::optional<RequestTarget> split_address(CURLU* url) {
  for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    if (curl_url_set(url, part, nullptr, 0) != CURLUE_OK) return std::nullopt;
  }
  const auto scheme = url_part(url, CURLUPART_SCHEME);
  const auto host = url_part(url, CURLUPART_HOST);
  const auto port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || host->empty() || !port) return std::nullopt;
  RequestTarget request;
  const std::string lowered = ascii_lowercase(*scheme);
  if (lowered != "http" && lowered != "https") return std::nullopt;
  request.secure = lowered == "https";
  request.origin = lowered + "://" + *host + ":" + *port;
  request.target = url_part(url, CURLUPART_PATH).value_or("");
  if (auto query = url_part(url, CURLUPART_QUERY)) request.target += "?" + *query;
  if (auto fragment = url_part(url, CURLUPART_FRAGMENT)) request.target += "#" + *fragment;
  if (request.target.empty()) request.target = "/";
  if (!request.target.starts_with('/')) request.target.insert(0, 1, '/');
  return request;
}

// Whether the address names a host before its path. curl reads "http:///a.png" as the host "a.png", where the
// address itself names none.
bool names_host(std::string_view address) {
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return false;
  std::string_view authority = address.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty() && authority.front() != ':';
}

// A checked address parsed for splitting, or resolved against `base` (a redirect's Location); none when
// curl's parser refuses it.
UrlHandle parse_address(const std::string& address, CURLU* base = nullptr) {
  UrlHandle url(base != nullptr ? curl_url_dup(base) : curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return nullptr;
  return url;
}

// What the callbacks of one request see and keep.
struct Transfer {
  CURL* easy = nullptr;
  std::uint64_t limit = 0;
  ErpImageBytes body;
  bool too_large = false;
  std::string location;
  const std::string* extra_ca_file = nullptr;
};

long response_status(CURL* easy) {
  long status = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
  return status;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Only a 200 has a body worth reading; any other answer is decided by its status alone.
  if (response_status(transfer->easy) != 200) return 0;
  if (transfer->body.empty()) {
    curl_off_t announced = -1;
    if (curl_easy_getinfo(transfer->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > 0 && static_cast<std::uint64_t>(announced) > transfer->limit) {
      transfer->too_large = true;
      return 0;
    }
  }
  if (bytes > transfer->limit - transfer->body.size()) {
    // Stops before keeping a byte over the limit; the rest is never read.
    transfer->too_large = true;
    return 0;
  }
  transfer->body.insert(transfer->body.end(), data, data + bytes);
  return bytes;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (line.starts_with("HTTP/")) {
    transfer->location.clear();  // a new answer's headers begin (after an interim 1xx)
    return bytes;
  }
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), "Location")) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n')) {
      value.remove_suffix(1);
    }
    transfer->location = std::string(value);
  }
  return bytes;
}

// Adds the extra CA file to the store curl loaded from the system bundle.
CURLcode on_ssl_context(CURL*, void* ssl_context, void* user) {
  const auto* transfer = static_cast<const Transfer*>(user);
  if (transfer->extra_ca_file == nullptr || transfer->extra_ca_file->empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
  if (store == nullptr || X509_STORE_load_file(store, transfer->extra_ca_file->c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

template <class T>
bool set(CURL* easy, CURLoption option, T value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

bool configure(CURL* easy, const RequestTarget& request, const ErpImageDownloadSettings& settings,
               Transfer& transfer) {
  const long connect_ms = static_cast<long>(settings.connect_timeout.count());
  const long stall_seconds = static_cast<long>(settings.stall_timeout.count());
  bool ok = set(easy, CURLOPT_URL, request.origin.c_str()) &&
            set(easy, CURLOPT_REQUEST_TARGET, request.target.c_str()) &&
            set(easy, CURLOPT_PROTOCOLS_STR, "http,https") && set(easy, CURLOPT_FOLLOWLOCATION, 0L) &&
            set(easy, CURLOPT_NOSIGNAL, 1L) && set(easy, CURLOPT_HTTPGET, 1L) &&
            set(easy, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) &&
            set(easy, CURLOPT_USERAGENT, kErpImageUserAgent.data()) && set(easy, CURLOPT_FORBID_REUSE, 1L) &&
            set(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms) && set(easy, CURLOPT_LOW_SPEED_LIMIT, 1L) &&
            set(easy, CURLOPT_LOW_SPEED_TIME, stall_seconds) && set(easy, CURLOPT_WRITEFUNCTION, &on_body) &&
            set(easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer)) &&
            set(easy, CURLOPT_HEADERFUNCTION, &on_header) &&
            set(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  if (ok && request.secure) {
    ok = set(easy, CURLOPT_SSL_VERIFYPEER, 1L) && set(easy, CURLOPT_SSL_VERIFYHOST, 2L) &&
         set(easy, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context) &&
         set(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(&transfer));
  }
  return ok;
}

// One answer: its status and Location (a redirect is followed by the caller), or the body of a 200.
struct Answer {
  long status = 0;
  std::string location;
  ErpImageBytes body;
};

Result<Answer, ErpImageDownloadError> fetch(const RequestTarget& request, std::uint64_t max_bytes,
                                            const ErpImageDownloadSettings& settings) {
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(failed(Failure::ServerUnreachable));
  Transfer transfer;
  transfer.easy = easy.get();
  transfer.limit = max_bytes;
  transfer.extra_ca_file = &settings.extra_ca_file;
  if (!configure(easy.get(), request, settings, transfer)) return fail(failed(Failure::ServerUnreachable));

  const CURLcode result = curl_easy_perform(easy.get());
  if (transfer.too_large) return fail(failed(Failure::TooLarge));
  const long status = response_status(easy.get());
  // No answer head at all: resolving, connecting, the handshake, sending or waiting failed.
  if (status <= 0) return fail(failed(Failure::ServerUnreachable));
  if (status != 200) return Answer{status, std::move(transfer.location), {}};
  if (result != CURLE_OK) return fail(failed(Failure::DownloadFailed));
  return Answer{status, {}, std::move(transfer.body)};
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Backslashes become slashes; every byte outside "!".."~" becomes %XX; "%" stays as it is.
std::string encode_address_bytes(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      encoded += '/';
    } else if (byte >= 33 && byte <= 126) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

// A redirect's Location resolved against the address that answered, then checked like any address; none
// when it cannot be followed.
std::optional<std::string> redirect_address(CURLU* base, std::string_view location) {
  const std::string_view trimmed = trim_white_space(location);
  if (trimmed.empty() || contains_control(trimmed)) return std::nullopt;
  const UrlHandle resolved = parse_address(encode_address_bytes(trimmed), base);
  const auto absolute = resolved ? url_part(resolved.get(), CURLUPART_URL) : std::nullopt;
  if (!absolute) return std::nullopt;
  auto checked = check_erp_image_address(*absolute);
  if (!checked || !names_host(*checked)) return std::nullopt;
  return std::move(*checked);
}

}  // namespace

Result<std::string, ErpImageDownloadError> check_erp_image_address(std::string_view address) {
  const std::string_view trimmed = trim_white_space(address);
  if (trimmed.size() < 7 || count_code_points(trimmed) > kMaxErpImageAddressCharacters) {
    return fail(failed(Failure::InvalidUrl));
  }
  const std::string lowered = ascii_lowercase(trimmed.substr(0, 8));
  if (!lowered.starts_with("http://") && !(trimmed.size() >= 8 && lowered.starts_with("https://"))) {
    return fail(failed(Failure::InvalidUrl));
  }
  if (contains_control(trimmed)) return fail(failed(Failure::InvalidUrl));
  return encode_address_bytes(trimmed);
}

ErpImageDownloadSettings default_erp_image_download_settings() {
  ErpImageDownloadSettings settings;
  if (build::kEnvironment != "production") settings.extra_ca_file = std::string(build::kTestCaFile);
  return settings;
}

Result<ErpImageBytes, ErpImageDownloadError> HttpErpImageDownloader::download_erp_image(
    std::string_view address, std::uint64_t max_bytes) const {
  auto checked = check_erp_image_address(address);
  if (!checked) return fail(checked.error());
  if (!names_host(*checked)) return fail(failed(Failure::InvalidUrl));
  UrlHandle url = parse_address(*checked);
  std::optional<RequestTarget> request = url ? split_address(url.get()) : std::nullopt;
  if (!request) return fail(failed(Failure::InvalidUrl));

  cloud::init_curl_with_wiped_memory();
  for (int redirects = 0;; ++redirects) {
    auto answer = fetch(*request, max_bytes, settings_);
    if (!answer) return fail(answer.error());
    if (answer->status == 200) return std::move(answer->body);
    if (!is_redirect(answer->status) || redirects == kMaxErpImageRedirects || answer->location.empty()) {
      return fail(not_found(answer->status));
    }
    // The next address passes the same rules as the first; one that does not, or that would leave HTTPS
    // for plain HTTP, is not followed and the redirect itself is the answer.
    const auto next_text = redirect_address(url.get(), answer->location);
    UrlHandle resolved = next_text ? parse_address(*next_text) : nullptr;
    std::optional<RequestTarget> next = resolved ? split_address(resolved.get()) : std::nullopt;
    if (!next || (request->secure && !next->secure)) return fail(not_found(answer->status));
    url = std::move(resolved);
    request = std::move(next);
  }
}

}  // namespace brenvia::windows
