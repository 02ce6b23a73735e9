/*
 * Each cloud answer is served through one shared template. It first looks in that answer's cache
 * under the cache's lock, fetches outside the lock when nothing reusable is there, then stores or
 * drops the result under the lock again. The three public fetches only supply lambdas that decide
 * reuse, copying and storing. clear() and the holds_ queries take each cache's lock separately.
 * Entry ages come from the injected clock, and keys join the token digest with the configuration
 * generation read at the moment of the call.
 */
#include "erp_sync/sync_cloud_caches.hpp"

#include "agent-core/unicode.hpp"

#include <utility>

namespace brenvia::service {

// Every field is copied one by one; the connection is emplaced only when the source has one, and
// an absent password stays absent in the copy.
cloud::ErpConfiguration clone_erp_configuration(const cloud::ErpConfiguration& configuration) {
  cloud::ErpConfiguration copy;
  copy.configured = configuration.configured;
  copy.version = configuration.version;
  copy.organization_unique_id = configuration.organization_unique_id;
  copy.source_unique_id = configuration.source_unique_id;
  copy.command_timeout_seconds = configuration.command_timeout_seconds;
  copy.sources = configuration.sources;
  copy.customer_document_source = configuration.customer_document_source;
  if (configuration.connection) {
    const cloud::ErpConnectionSettings& from = *configuration.connection;
    cloud::ErpConnectionSettings& to = copy.connection.emplace();
    to.host = from.host;
    to.database_name = from.database_name;
    to.username = from.username;
    // The password is rebuilt from its bytes instead of being copied as an object, so the copy
    // owns a buffer apart from the source's.
    if (from.password) to.password.emplace(from.password->bytes());
    to.port = from.port;
    to.database_type = from.database_type;
  }
  return copy;
}

SyncCloudCaches::SyncCloudCaches(const std::atomic<std::uint64_t>& configuration_generation,
                                 const MachineHeartbeatHints& hints, MonotonicClock clock)
    : configuration_generation_(configuration_generation), hints_(hints), clock_(std::move(clock)) {}

// Trimming before hashing gives a token read with a trailing newline the same key as the bare
// token. The generation is read at every call, so a bump between a store and a later lookup yields
// a key that no longer matches.
std::optional<CloudCacheKey> SyncCloudCaches::cache_key(std::string_view token) const {
  auto digest = sha256(trim_white_space(token));
  if (!digest) return std::nullopt;
  return CloudCacheKey{*digest, configuration_generation_.load(std::memory_order_acquire)};
}

bool SyncCloudCaches::younger_than(std::chrono::steady_clock::time_point stored_at,
                                   std::chrono::seconds reuse) const {
  // Truncates to whole seconds: with a 60 s window, an entry aged 59.9 s counts as 59 s and is
  // reused, while one aged exactly 60 s is fetched again.
  return std::chrono::duration_cast<std::chrono::seconds>(clock_() - stored_at) < reuse;
}

template <class Record, class Fetch, class Reusable, class Copy, class Storable>
cloud::CloudResult<Record> SyncCloudCaches::fetch_through(Cache<Record>& cache, std::string_view token,
                                                          Fetch&& fetch, Reusable&& reusable, Copy&& copy,
                                                          Storable&& storable) {
  const std::optional<CloudCacheKey> key = cache_key(token);
  if (key) {
    std::lock_guard lock(cache.mutex);
    // A hit needs an unbroken cache, an entry under the same key and a yes from the caller's reuse
    // test; the copy is taken while the lock is still held.
    if (!cache.broken && cache.entry && cache.entry->key == *key && reusable(*cache.entry)) {
      BreakOnUnwind marker(cache.broken);
      return copy(cache.entry->record);
    }
  }
  // Never under the lock: a slow cloud must not hold up the other callers.
  cloud::CloudResult<Record> fetched = fetch();
  // Without a key the cache is neither read, filled nor cleared, so the fetched answer passes
  // straight through.
  if (!key) return fetched;
  std::lock_guard lock(cache.mutex);
  // The cache may have broken while the fetch ran outside the lock; the answer is then returned
  // without being stored.
  if (cache.broken) return fetched;
  BreakOnUnwind marker(cache.broken);
  if (fetched && storable(*fetched)) {
    // The stamp is taken after the fetch returns, so even after a slow fetch the entry lives a
    // full reuse window from its arrival.
    cache.entry.emplace(typename Cache<Record>::Entry{copy(*fetched), clock_(), *key});
  } else {
    // The next caller asks the cloud again instead of being served an answer older than the failure.
    cache.entry.reset();
  }
  return fetched;
}

cloud::CloudResult<cloud::DeviceAuthorizationResponse> SyncCloudCaches::authorize_device(
    const cloud::DeviceAuthorizer& inner, std::string_view token) {
  using Response = cloud::DeviceAuthorizationResponse;
  return fetch_through(
      authorization_, token, [&] { return inner.fetch_device_authorization(token); },
      [&](const auto& entry) { return younger_than(entry.stored_at, kAuthorizationReuse); },
      [](const Response& response) { return response; },
      // The answer is kept as the cloud gave it, envelope and record: a refusal replays refused within the
      // reuse window (a rejected round empties the caches anyway).
      [](const Response&) { return true; });
}

cloud::CloudResult<cloud::ErpConfiguration> SyncCloudCaches::fetch_erp_configuration(
    const cloud::ErpConfigurationSource& inner, std::string_view token) {
  // Read once, before the fetch. With a published version, age no longer matters: a stored version
  // 7 is reused while 7 is published and fetched again once 8 is.
  const std::uint64_t published = hints_.erp_configuration_version.load(std::memory_order_acquire);
  return fetch_through(
      erp_configuration_, token, [&] { return inner.fetch_erp_cloud_configuration(token); },
      [&](const auto& entry) {
        if (published == kNoPublishedVersion) return younger_than(entry.stored_at, kErpConfigurationReuse);
        return entry.record.version >= published;
      },
      [](const cloud::ErpConfiguration& configuration) { return clone_erp_configuration(configuration); },
      [](const cloud::ErpConfiguration&) { return true; });
}

cloud::CloudResult<cloud::OrderReviewPlatformMappingCatalogV1> SyncCloudCaches::fetch_platform_mappings(
    const cloud::OrderReviewCloud& inner, std::string_view token) {
  const std::uint64_t published = hints_.order_review_mapping_version.load(std::memory_order_acquire);
  return fetch_through(
      platform_mappings_, token, [&] { return inner.fetch_order_review_platform_mappings(token); },
      [&](const auto& entry) {
        // The same rule as for the configuration, with a 300 s window when no version is
        // published.
        if (published == kNoPublishedVersion) return younger_than(entry.stored_at, kPlatformMappingReuse);
        return entry.record.version >= published;
      },
      [](const cloud::OrderReviewPlatformMappingCatalogV1& catalog) { return catalog; },
      [](const cloud::OrderReviewPlatformMappingCatalogV1&) { return true; });
}

namespace {

// A broken cache is left as it is; neither fetch_through nor holds reads its entry again.
template <class Cache>
void empty(Cache& cache) noexcept {
  std::lock_guard lock(cache.mutex);
  if (!cache.broken) cache.entry.reset();
}

template <class Cache>
bool holds(Cache& cache) {
  std::lock_guard lock(cache.mutex);
  return !cache.broken && cache.entry.has_value();
}

}  // namespace

// The caches are not emptied together: a fetch running meanwhile may refill one cache that is
// already empty before the next one is reached.
void SyncCloudCaches::clear() noexcept {
  empty(authorization_);
  empty(erp_configuration_);
  empty(platform_mappings_);
}

bool SyncCloudCaches::holds_authorization() { return holds(authorization_); }
bool SyncCloudCaches::holds_erp_configuration() { return holds(erp_configuration_); }
bool SyncCloudCaches::holds_platform_mappings() { return holds(platform_mappings_); }

}  // namespace brenvia::service
