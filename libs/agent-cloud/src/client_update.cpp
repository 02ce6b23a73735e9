/*
 * Fetches and checks client updates from the cloud. `fetch_update_manifest` asks for the manifest
 * of one architecture, gathers the reply in memory and hands it to `parse_manifest_response`,
 * which reads the API envelope and validates the manifest. A 404, as HTTP status or as envelope
 * code, means there is no update. `download_installer_verified` streams the installer into a new
 * file while hashing it and checks its size and SHA-256. It then reopens the file, hashes it again
 * from disk and returns that read handle rewound to the start. Both go through
 * `client_update_get`, which sends one GET under the update path with the updater's time-outs and
 * maps transport failures onto update error codes.
 */
#include "agent-cloud/client_update.hpp"

#include "agent-cloud/cloud_reply.hpp"
#include "agent-core/crypto.hpp"
#include "agent-core/encoding.hpp"
#include "agent-platform/folder_security.hpp"

#include "http_exchange.hpp"

#include <array>
#include <vector>

namespace brenvia {

// The JSON key for each manifest field; unknown keys are skipped, not refused. The record is a
// function-local static, built on the first call and shared by every later call.
const json::Record<ClientUpdateManifestV1>& json_codec(json::Tag<ClientUpdateManifestV1>) {
  using M = ClientUpdateManifestV1;
  static const json::Record<M> codec = json::Record<M>("ClientUpdateManifestV1", json::UnknownKeys::skip)
                                           .field("product", &M::product)
                                           .field("version", &M::version)
                                           .field("architecture", &M::architecture)
                                           .field("installerFileName", &M::installer_file_name)
                                           .field("installerSha256", &M::installer_sha256)
                                           .field("installerSize", &M::installer_size)
                                           .field("releaseNotes", &M::release_notes);
  return codec;
}

}  // namespace brenvia

namespace brenvia::cloud {
namespace {

// Every update path is appended to this, and `object_name` puts the base path in front:
// "/manifest?architecture=x64" becomes the base path, then
// "/client-updates/brenvia-agent/manifest?architecture=x64".
constexpr std::string_view kUpdatePath = "/client-updates/brenvia-agent";
// The updater's time-outs: name resolution 5 s, connect 10 s, send 10 s, receive 30 s.
constexpr std::int32_t kReceiveMs = 30000;
constexpr std::int32_t kSendMs = 10000;
// Read buffer for the second hashing pass, 64 KiB per `read_some`.
constexpr std::uint64_t kPieceSize = 65536;

// Two characters per byte, high nibble first, so 0x3f gives "3f". The result is compared to
// `installer_sha256` by exact string equality, so the manifest's hash must be lower-case to match.
std::string lower_hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (std::uint8_t byte : digest) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 0xf]);
  }
  return text;
}

// Any other value is refused before a request is sent.
bool architecture_known(std::string_view architecture) { return architecture == "x86" || architecture == "x64"; }

}  // namespace

// Returns the HTTP status when the exchange itself succeeds, whatever that status is. Body bytes
// go straight to `sink` and are never kept here, and `cap` bounds how many the response may carry.
Result<std::uint32_t, ClientUpdateErrorCode> client_update_get(const CloudEndpoint& endpoint,
                                                               std::string_view relative_path, std::uint64_t cap,
                                                               const UpdateBodySink& sink, UpdateGetLength length) {
  auto base = validate_cloud_base_url(endpoint.base_url, endpoint.environment);
  // A refused base URL counts as the update being unavailable.
  if (!base) return fail(ClientUpdateErrorCode::UPDATE_UNAVAILABLE);
  detail::ExchangeRequest request;
  request.base = *base;
  request.method = "GET";
  request.object_name = object_name(*base, std::string(kUpdatePath) + std::string(relative_path));
  request.extra_ca_file = endpoint.extra_ca_file;
  request.resolve_ms = endpoint.timeouts.resolve_ms;
  request.connect_ms = endpoint.timeouts.connect_ms;
  // One pause limit serves both directions here; the overall limit, where there is one, is still the sum of the
  // four time-outs.
  request.io_ms = kReceiveMs;
  // kSendMs − kReceiveMs = 10000 − 30000 = −20000 ms: the amount by which the shared 30 s pause
  // limit exceeds the 10 s send limit.
  request.extra_time_limit_ms = static_cast<std::int64_t>(kSendMs) - kReceiveMs;
  // Only `sum_of_time_outs` turns the overall limit on; `while_receiving` leaves the exchange
  // bounded by its pause limits alone.
  request.overall_limit = length == UpdateGetLength::sum_of_time_outs;
  request.max_response_bytes = cap;
  request.stop_requested = endpoint.stop_requested;
  request.body_sink = sink;
  request.user_agent = std::string(kUpdaterUserAgent);
  request.send_accept = false;
  auto response = detail::perform_exchange(request);
  // This is checked before the result, so a sink that returned false is reported as a local I/O
  // failure even though the exchange failed as well.
  if (request.body_sink_failed) return fail(ClientUpdateErrorCode::UPDATE_LOCAL_IO_FAILED);
  if (!response) {
    // INVALID_SERVER_RESPONSE is the one transport error treated as an integrity failure; every
    // other error means unavailable.
    if (response.error().code == AgentErrorCode::INVALID_SERVER_RESPONSE) {
      return fail(ClientUpdateErrorCode::UPDATE_INTEGRITY_FAILED);
    }
    return fail(ClientUpdateErrorCode::UPDATE_UNAVAILABLE);
  }
  return response->status;
}

Result<std::optional<ClientUpdateManifestV1>, ClientUpdateErrorCode> parse_manifest_response(
    std::string_view body, std::string_view architecture, std::string_view current_version) {
  auto envelope = read_api_response<ClientUpdateManifestV1>(body);
  if (!envelope) return fail(ClientUpdateErrorCode::UPDATE_INVALID_MANIFEST);
  // Failure with code 404 and no data is the "no update" reply and yields an empty optional. A 404
  // that carries data falls through to UPDATE_UNAVAILABLE.
  if (!envelope->success && envelope->code == 404 && !envelope->data) {
    return std::optional<ClientUpdateManifestV1>();
  }
  // A successful envelope must also have code exactly 0.
  if (!envelope->success || envelope->code != 0) return fail(ClientUpdateErrorCode::UPDATE_UNAVAILABLE);
  if (!envelope->data) return fail(ClientUpdateErrorCode::UPDATE_INVALID_MANIFEST);
  // The manifest is judged against the architecture that was requested and the version now
  // running.
  auto valid = validate_update_manifest(*envelope->data, architecture, current_version);
  if (!valid) return fail(valid.error());
  return std::move(envelope->data);
}

Result<std::optional<ClientUpdateManifestV1>, ClientUpdateErrorCode> fetch_update_manifest(
    const CloudEndpoint& endpoint, std::string_view architecture, std::string_view current_version) {
  // An unknown architecture never reaches the server.
  if (!architecture_known(architecture)) return fail(ClientUpdateErrorCode::UPDATE_INVALID_MANIFEST);
  std::string body;
  // The sink always returns true, so this fetch cannot end in UPDATE_LOCAL_IO_FAILED from its own
  // writes. The reply is bounded by kManifestReplyCap.
  auto status = client_update_get(endpoint, "/manifest?architecture=" + std::string(architecture), kManifestReplyCap,
                                  [&](std::span<const std::uint8_t> piece) {
                                    body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
                                    return true;
                                  });
  if (!status) return fail(status.error());
  // The body is parsed only on 200; any status other than 404 or 200 means unavailable.
  if (*status == 404) return std::optional<ClientUpdateManifestV1>();
  if (*status != 200) return fail(ClientUpdateErrorCode::UPDATE_UNAVAILABLE);
  return parse_manifest_response(body, architecture, current_version);
}

// `destination` must not exist yet, because the file is made with `create_new`. On success the
// returned stream is the read handle from the second pass, positioned at offset 0.
Result<platform::FileStream, ClientUpdateErrorCode> download_installer_verified(
    const CloudEndpoint& endpoint, const ClientUpdateManifestV1& manifest, const std::filesystem::path& destination,
    const std::function<void(std::uint64_t)>& progress) {
  // The manifest is checked again with its own architecture and a current version of "0.0.0". A
  // manifest that fails is refused before any file is created.
  if (!validate_update_manifest(manifest, manifest.architecture, "0.0.0")) {
    return fail(ClientUpdateErrorCode::UPDATE_INVALID_MANIFEST);
  }
  auto output = platform::FileStream::create_new(destination);
  // No file was made, so nothing is removed on this failure.
  if (!output) return fail(ClientUpdateErrorCode::UPDATE_LOCAL_IO_FAILED);

  // From here on every failure removes the file this call made.
  auto failed = [&](ClientUpdateErrorCode code) -> Result<platform::FileStream, ClientUpdateErrorCode> {
    // The output is closed before the file is removed.
    output->close();
    (void)platform::remove_file(destination);
    return fail(code);
  };

  Sha256 digest;
  std::uint64_t written = 0;
  // Each piece is written before it is hashed, so the digest covers only bytes that reached the
  // file. Returning false stops the exchange, which `client_update_get` reports as
  // UPDATE_LOCAL_IO_FAILED. `progress` receives the running total, for example 65536, then 131072.
  const UpdateBodySink sink = [&](std::span<const std::uint8_t> piece) {
    if (!output->write_all(piece)) return false;
    digest.update(piece);
    written += piece.size();
    if (progress) progress(written);
    return true;
  };
  // Any overall limit would cut a large release on a line slow enough: the download runs while the body keeps
  // coming, its progress on the person's screen.
  auto status = client_update_get(endpoint,
                                  "/installers/" + manifest.version + "?architecture=" + manifest.architecture,
                                  manifest.installer_size, sink, UpdateGetLength::while_receiving);
  // The cap passed above is `installer_size`, so a longer body cannot be accepted. The size check
  // below catches a shorter one.
  if (!status) return failed(status.error());
  if (*status != 200) return failed(ClientUpdateErrorCode::UPDATE_UNAVAILABLE);
  if (written != manifest.installer_size) return failed(ClientUpdateErrorCode::UPDATE_INTEGRITY_FAILED);
  auto first = digest.finish();
  // A digest that cannot be finished counts as a mismatch.
  if (!first || lower_hex(*first) != manifest.installer_sha256) {
    return failed(ClientUpdateErrorCode::UPDATE_INTEGRITY_FAILED);
  }
  // The data is flushed to disk before the handle is closed, so the reopened file holds every
  // written byte.
  if (!output->sync()) return failed(ClientUpdateErrorCode::UPDATE_LOCAL_IO_FAILED);
  output->close();

  // The second pass reads what is on disk now, through the handle that is handed on.
  auto input = platform::FileStream::open_read(destination);
  // From here on a failure closes the read handle as well as removing the file.
  if (!input) return failed(ClientUpdateErrorCode::UPDATE_LOCAL_IO_FAILED);
  // The input is closed first, then `failed` closes the output and removes the file.
  auto failed_reading = [&](ClientUpdateErrorCode code) {
    input->close();
    return failed(code);
  };
  std::vector<std::uint8_t> buffer(kPieceSize);
  Sha256 second;
  std::uint64_t read = 0;
  // The loop reads until `read_some` returns 0, which is taken as end of file.
  while (true) {
    auto got = input->read_some(buffer);
    if (!got) return failed_reading(ClientUpdateErrorCode::UPDATE_LOCAL_IO_FAILED);
    if (*got == 0) break;
    second.update(std::span<const std::uint8_t>(buffer.data(), *got));
    read += *got;
  }
  auto again = second.finish();
  // Size and hash must both match again, so a file changed on disk between the two passes is
  // refused even though the download itself checked out.
  if (read != manifest.installer_size || !again || lower_hex(*again) != manifest.installer_sha256) {
    return failed_reading(ClientUpdateErrorCode::UPDATE_INTEGRITY_FAILED);
  }
  // The handle is rewound so the caller reads the installer from its first byte.
  if (!input->rewind()) return failed_reading(ClientUpdateErrorCode::UPDATE_LOCAL_IO_FAILED);
  return std::move(*input);
}

}  // namespace brenvia::cloud
