// The updater's cloud client: the update manifest of the current release and the verified download of its
// setup program, both GETs under "/client-updates/brenvia-agent" over the one HTTPS engine, with the
// updater's own user agent, no Accept header, no token.
//
//   auto manifest = fetch_update_manifest(endpoint, "x64", build::kProductVersion);  // none: no release
//   auto file = download_installer_verified(endpoint, *manifest->value(), path, [](std::uint64_t n) { ... });
#pragma once

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-core/build_config.hpp"
#include "agent-core/client_update.hpp"
#include "agent-core/joined_text.hpp"
#include "agent-core/result.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-platform/file_stream.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace brenvia {

// The manifest's seven members, all required; unknown keys are skipped, a repeated key is refused.
const json::Record<ClientUpdateManifestV1>& json_codec(json::Tag<ClientUpdateManifestV1>);

}  // namespace brenvia

namespace brenvia::cloud {

inline constexpr std::string_view kUpdaterUserAgentProduct = "BrenviaVornrefit/";
inline constexpr std::string_view kUpdaterUserAgent = joined_text<kUpdaterUserAgentProduct, build::kProductVersion>;
inline constexpr std::uint64_t kManifestReplyCap = 65'536;

// Takes the pieces of a 200 body in order; false stops the GET (UPDATE_LOCAL_IO_FAILED).
using UpdateBodySink = std::function<bool(std::span<const std::uint8_t>)>;

// How long a GET may take as a whole: at most the sum of its time-outs (the manifest), or as long as the reply
// keeps coming (the setup program on a slow line): no pause longer than the receive time-out, and the caller's
// stop flag ends it at any time.
enum class UpdateGetLength { sum_of_time_outs, while_receiving };

// GET of "<base path>/client-updates/brenvia-agent<relative_path>": the HTTP status, with a 200 body handed to
// the sink (over `cap`: UPDATE_INTEGRITY_FAILED, cut off there) and any other body left unread; a refused base
// URL, a transport or TLS failure, a time-out: UPDATE_UNAVAILABLE.
Result<std::uint32_t, ClientUpdateErrorCode> client_update_get(
    const CloudEndpoint& endpoint, std::string_view relative_path, std::uint64_t cap, const UpdateBodySink& sink,
    UpdateGetLength length = UpdateGetLength::sum_of_time_outs);

// The manifest reply's body judged: none (no release), the validated manifest, or the code.
Result<std::optional<ClientUpdateManifestV1>, ClientUpdateErrorCode> parse_manifest_response(
    std::string_view body, std::string_view architecture, std::string_view current_version);

// The current release for `architecture` ("x86" or "x64"): none when the cloud has none.
Result<std::optional<ClientUpdateManifestV1>, ClientUpdateErrorCode> fetch_update_manifest(
    const CloudEndpoint& endpoint, std::string_view architecture, std::string_view current_version);

// Streams the manifest's setup program into the new file `destination` (which must not exist), checks size
// and SHA-256 as it arrives and again from the file, and gives the file open for reading at its start. Every
// failure after the file was made removes it; an existing file is left alone (UPDATE_LOCAL_IO_FAILED).
// `progress` gets the count of bytes written after each piece. A slow line may take as long as it needs: only a
// pause of 30 s or the endpoint's stop flag ends the download early.
Result<platform::FileStream, ClientUpdateErrorCode> download_installer_verified(
    const CloudEndpoint& endpoint, const ClientUpdateManifestV1& manifest, const std::filesystem::path& destination,
    const std::function<void(std::uint64_t)>& progress);

}  // namespace brenvia::cloud
