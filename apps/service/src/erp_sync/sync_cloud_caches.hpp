// Short-lived reuse of the cloud answers that the ERP sync asks for most often: the device authorization, the
// ERP configuration (with its opened database password) and the order-review platform mappings. The sync
// scheduler, the channels of a round, the ERP health monitor, the ERP heartbeat and the exchange delivery thread
// all go through one SyncCloudCaches, owned by the composition root, so that their loads within one reuse window
// share one cloud request.
//
// An answer is reused only for the same device token (its trimmed text, by digest) and the same configuration
// generation: a configuration applied through the configuration pipe makes every entry stale at once. A failed
// fetch empties its cache, and clear() (after a rejected token) empties all three. No lock is held across a
// cloud call, so two callers may fetch at the same time; the later answer stays.
#pragma once

#include "host/service_flags.hpp"
#include "erp_sync/sync_signals.hpp"

#include "agent-cloud/device_authorization.hpp"
#include "agent-cloud/erp_configuration.hpp"
#include "agent-cloud/order_review_cloud.hpp"
#include "agent-core/crypto.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace brenvia::service {

// How long an entry is reused when the machine heartbeat publishes no version for it.
inline constexpr std::chrono::seconds kAuthorizationReuse{60};
inline constexpr std::chrono::seconds kErpConfigurationReuse{60};
inline constexpr std::chrono::seconds kPlatformMappingReuse{300};

// The identity under which an answer was fetched.
struct CloudCacheKey {
  Sha256Digest token_digest{};  // of the token without surrounding white space
  std::uint64_t configuration_generation = 0;
  friend bool operator==(const CloudCacheKey&, const CloudCacheKey&) = default;
};

// A full copy; the password gets its own buffer, which wipes itself when the copy goes.
cloud::ErpConfiguration clone_erp_configuration(const cloud::ErpConfiguration& configuration);

class SyncCloudCaches {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  // Reads the generation counter and the published versions without a lock; the clock measures entry ages
  // (tests drive it).
  SyncCloudCaches(const std::atomic<std::uint64_t>& configuration_generation, const MachineHeartbeatHints& hints,
                  MonotonicClock clock);
  SyncCloudCaches(const SyncCloudCaches&) = delete;
  SyncCloudCaches& operator=(const SyncCloudCaches&) = delete;

  // None only when the digest could not be computed (OpenSSL refused): nothing is then reused or stored.
  std::optional<CloudCacheKey> cache_key(std::string_view token) const;

  // Each gives exactly what the inner call gives; a reused answer is a copy of the stored one. The inner call
  // receives the token as given.
  cloud::CloudResult<cloud::DeviceAuthorizationResponse> authorize_device(const cloud::DeviceAuthorizer& inner,
                                                                         std::string_view token);
  cloud::CloudResult<cloud::ErpConfiguration> fetch_erp_configuration(const cloud::ErpConfigurationSource& inner,
                                                                      std::string_view token);
  cloud::CloudResult<cloud::OrderReviewPlatformMappingCatalogV1> fetch_platform_mappings(
      const cloud::OrderReviewCloud& inner, std::string_view token);

  // Empties the three caches, one lock after the other. Cannot fail.
  void clear() noexcept;

  // Whether each cache holds an entry now (a broken cache holds none that counts).
  bool holds_authorization();
  bool holds_erp_configuration();
  bool holds_platform_mappings();

  // One cache: an optional entry behind its own lock. A holder that fails while holding the lock breaks it for
  // good; a broken cache is passed by (every call goes to the cloud, nothing is stored).
  template <class Record>
  struct Cache {
    struct Entry {
      Record record;
      std::chrono::steady_clock::time_point stored_at;
      CloudCacheKey key;
    };
    std::mutex mutex;
    bool broken = false;
    std::optional<Entry> entry;
  };

 private:
  template <class Record, class Fetch, class Reusable, class Copy, class Storable>
  cloud::CloudResult<Record> fetch_through(Cache<Record>& cache, std::string_view token, Fetch&& fetch,
                                           Reusable&& reusable, Copy&& copy, Storable&& storable);
  // Whether an entry stored at `stored_at` is younger than `reuse` whole seconds.
  bool younger_than(std::chrono::steady_clock::time_point stored_at, std::chrono::seconds reuse) const;

  const std::atomic<std::uint64_t>& configuration_generation_;
  const MachineHeartbeatHints& hints_;
  MonotonicClock clock_;
  Cache<cloud::DeviceAuthorizationResponse> authorization_;
  Cache<cloud::ErpConfiguration> erp_configuration_;
  Cache<cloud::OrderReviewPlatformMappingCatalogV1> platform_mappings_;
};

// The cached forms of the three cloud ports: what the sync threads are handed instead of the plain ones.

class CachedDeviceAuthorizer final : public cloud::DeviceAuthorizer {
 public:
  CachedDeviceAuthorizer(SyncCloudCaches& caches, const cloud::DeviceAuthorizer& inner) noexcept
      : caches_(caches), inner_(inner) {}
  cloud::CloudResult<cloud::DeviceAuthorizationResponse> fetch_device_authorization(
      std::string_view device_token) const override {
    return caches_.authorize_device(inner_, device_token);
  }

 private:
  SyncCloudCaches& caches_;
  const cloud::DeviceAuthorizer& inner_;
};

class CachedErpConfigurationSource final : public cloud::ErpConfigurationSource {
 public:
  CachedErpConfigurationSource(SyncCloudCaches& caches, const cloud::ErpConfigurationSource& inner) noexcept
      : caches_(caches), inner_(inner) {}
  cloud::CloudResult<cloud::ErpConfiguration> fetch_erp_cloud_configuration(
      std::string_view device_token) const override {
    return caches_.fetch_erp_configuration(inner_, device_token);
  }

 private:
  SyncCloudCaches& caches_;
  const cloud::ErpConfigurationSource& inner_;
};

// Only the platform mappings are cached; the two uploads go straight through.
class CachedOrderReviewCloud final : public cloud::OrderReviewCloud {
 public:
  CachedOrderReviewCloud(SyncCloudCaches& caches, const cloud::OrderReviewCloud& inner) noexcept
      : caches_(caches), inner_(inner) {}
  cloud::CloudResult<cloud::OrderReviewPlatformMappingCatalogV1> fetch_order_review_platform_mappings(
      std::string_view token) const override {
    return caches_.fetch_platform_mappings(inner_, token);
  }
  cloud::CloudResult<cloud::OrderReviewStationCatalogUploadResponseV1> upload_order_review_station_catalog(
      std::string_view token, const cloud::OrderReviewStationCatalogUploadV1& catalog) const override {
    return inner_.upload_order_review_station_catalog(token, catalog);
  }
  cloud::CloudResult<cloud::OrderReviewFactsBatchUploadResponseV1> upload_order_review_facts(
      std::string_view token, const cloud::OrderReviewFactsBatchUploadV1& facts) const override {
    return inner_.upload_order_review_facts(token, facts);
  }

 private:
  SyncCloudCaches& caches_;
  const cloud::OrderReviewCloud& inner_;
};

}  // namespace brenvia::service
