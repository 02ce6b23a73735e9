// Fetches one image of an ERP customer document from the address the ERP database stores: a plain GET over
// HTTP or HTTPS with a fixed User-Agent, fixed time-outs and a size limit given by the caller, returning the
// body bytes or one of five failure kinds. The kinds become the image issues the service reports to the cloud,
// so their boundaries are part of this interface. Nothing here knows documents, content types or file names.
//
// The fetch stands in for WinHTTP and is written over libcurl, one easy handle per request:
// - the address is checked and normalised before any connection (see check_erp_image_address);
// - user name and password in an address are dropped: never sent, never turned into Basic authentication;
// - redirects (301, 302, 303, 307, 308) are followed, at most 10, each checked like the first address; a
//   redirect from HTTPS to plain HTTP is not followed, and that 3xx is the answer (NotFound with its status);
// - certificates are verified against the system store, plus the build's test CA outside production;
// - resolve and connect (TLS handshake included) together 15 s; sending and receiving 30 s without progress;
// - the size limit is enforced while the body streams in, whether or not the server announced a length;
// - no retry; no event or log is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-core/result.hpp"

namespace brenvia::windows {

// What a document image may weigh (20 MiB); callers pass it as the limit.
inline constexpr std::uint64_t kErpImageSizeLimit = 20'971'520;
inline constexpr std::size_t kMaxErpImageAddressCharacters = 2048;
inline constexpr int kMaxErpImageRedirects = 10;
// The image servers see the same agent as the cloud.
inline constexpr std::string_view kErpImageUserAgent = cloud::kUserAgent;

enum class ErpImageDownloadFailure : std::uint8_t {
  InvalidUrl,         // not an acceptable HTTP or HTTPS address
  ServerUnreachable,  // no connection, or the request could not be sent or no response head came back
  NotFound,           // the final answer was a status other than 200
  DownloadFailed,     // the status or the body could not be read
  TooLarge,           // the body grew beyond the caller's limit
};

// The failure of one download; `http_status` is set for NotFound only (values above 65535 saturate).
struct ErpImageDownloadError {
  ErpImageDownloadFailure kind = ErpImageDownloadFailure::DownloadFailed;
  std::uint16_t http_status = 0;
  friend bool operator==(const ErpImageDownloadError&, const ErpImageDownloadError&) = default;
};

using ErpImageBytes = std::vector<std::uint8_t>;

// The one operation the document reader needs, so it can be built and tested without the network.
class ErpImageDownloader {
 public:
  virtual ~ErpImageDownloader() = default;
  // The body bytes (possibly none) of the image at `address`, at most `max_bytes` of them. Blocking.
  virtual Result<ErpImageBytes, ErpImageDownloadError> download_erp_image(std::string_view address,
                                                                          std::uint64_t max_bytes) const = 0;
};

// The address as it is requested: trimmed; 7 bytes to 2048 characters; "http://" or "https://" in any
// letter case; no control character; then each backslash becomes "/", every byte outside "!".."~" (the
// blank, and every byte of a non-ASCII character) becomes "%" and two upper-case hex digits, and "%" itself
// stays, so an address already percent-encoded is not encoded twice. InvalidUrl for any broken rule.
Result<std::string, ErpImageDownloadError> check_erp_image_address(std::string_view address);

struct ErpImageDownloadSettings {
  // An extra trusted CA file beside the system store; empty for none. The default is the build's test CA,
  // which a production build never has.
  std::string extra_ca_file;
  std::chrono::milliseconds connect_timeout{15'000};
  std::chrono::seconds stall_timeout{30};
};

// The build's settings: its test CA outside production, the fixed time-outs.
ErpImageDownloadSettings default_erp_image_download_settings();

// The service's downloader: holds only its settings; every call opens and closes its own handles.
class HttpErpImageDownloader final : public ErpImageDownloader {
 public:
  HttpErpImageDownloader() : settings_(default_erp_image_download_settings()) {}
  explicit HttpErpImageDownloader(ErpImageDownloadSettings settings) : settings_(std::move(settings)) {}

  Result<ErpImageBytes, ErpImageDownloadError> download_erp_image(std::string_view address,
                                                                  std::uint64_t max_bytes) const override;

 private:
  ErpImageDownloadSettings settings_;
};

}  // namespace brenvia::windows
