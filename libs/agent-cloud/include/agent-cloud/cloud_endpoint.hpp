// Where the service's cloud requests go and how they identify the client: the base URL check, the object
// name of a request, the user agent and the client version header.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent-core/build_config.hpp"
#include "agent-core/joined_text.hpp"

namespace brenvia::cloud {

// The client version the cloud sees, in the user agent and the version header, is the build's version.
inline constexpr std::string_view kUserAgentProduct = "BrenviaAgent/";
inline constexpr std::string_view kUserAgent = joined_text<kUserAgentProduct, build::kProductVersion>;
inline constexpr std::string_view kClientVersionHeader = "X-Brenvia-Client-Version";
inline constexpr std::string_view kCloudBasePath = "/api/v1";
inline constexpr std::size_t kMaxBaseUrlBytes = 4096;

// A base URL that passed validate_cloud_base_url.
struct CloudBaseUrl {
  // Lower-case domain, dotted-decimal IPv4 address or IPv6 address without brackets.
  std::string host;
  // Always "/api/v1", without trailing slash.
  std::string base_path;
  // The explicit port or the scheme's default; never 0.
  std::uint16_t port = 0;
  // True for "https".
  bool secure = false;

  friend bool operator==(const CloudBaseUrl&, const CloudBaseUrl&) = default;
};

// Checks the base URL against the environment ("development", "production" or "test"); none when refused.
// Plain http is accepted only in "test" (any host) and in "development" on a loopback host.
std::optional<CloudBaseUrl> validate_cloud_base_url(std::string_view url, std::string_view environment);

// The object name of a request: the base path followed directly by the endpoint path ("/..."),
// which may carry a query string.
std::string object_name(const CloudBaseUrl& base, std::string_view endpoint_path);

// Time-outs of one exchange in milliseconds. The defaults are the production values; tests shorten them.
// Besides these per-phase limits every exchange has an overall limit, the sum of its resolve, connect, send
// and receive time-outs (a phase without a positive time-out counts with its default here), so a peer that
// keeps dripping bytes cannot hold a call open forever.
struct CloudTimeouts {
  std::int32_t resolve_ms = 5000;
  std::int32_t connect_ms = 10000;
  // Send and receive time-out of machine_agent_request.
  std::int32_t machine_agent_io_ms = 10000;
  // Send and receive time-out of a device-token request that runs under a deadline (before clamping).
  std::int32_t deadline_io_ms = 10000;
};

// Everything an engine needs to reach the cloud. The service uses default_cloud_endpoint() alone; tests
// point an endpoint at a fake cloud on loopback with its own CA file.
struct CloudEndpoint {
  std::string base_url;
  std::string environment;
  // An extra trusted CA file beside the system store; empty for none. Never used in "production".
  std::string extra_ca_file;
  CloudTimeouts timeouts;
  // The owner's stop flag, or none. While it reads true no exchange starts (BACKEND_UNAVAILABLE without
  // connecting) and the one in flight is abandoned within a fraction of a second, also BACKEND_UNAVAILABLE.
  // The flag must outlive every call made with this endpoint.
  const std::atomic<bool>* stop_requested = nullptr;
};

// The build's base URL, environment and test CA file; nothing at run time changes it.
const CloudEndpoint& default_cloud_endpoint();

}  // namespace brenvia::cloud
