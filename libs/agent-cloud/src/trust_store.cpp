#include "trust_store.hpp"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <optional>

#include "agent-cloud/curl_memory.hpp"

namespace brenvia::cloud::detail {
namespace {

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// The stamp of a file the store is read from; a fixed empty stamp for a file not used. None: missing or
// unreadable, so no store can be made.
std::optional<platform::FileStamp> stamp_of(const std::string& path) {
  if (path.empty()) return platform::FileStamp{};
  auto stamp = platform::read_file_stamp(path);
  if (!stamp || !*stamp) return std::nullopt;
  return **stamp;
}

TrustStoreRef read_store(const TrustStoreFiles& files) {
  TrustStoreRef store(X509_STORE_new());
  if (!store || X509_STORE_load_file(store.get(), files.bundle.c_str()) != 1) return {};
  if (!files.directory.empty() && X509_STORE_load_path(store.get(), files.directory.c_str()) != 1) return {};
  if (!files.extra_ca_file.empty() && X509_STORE_load_file(store.get(), files.extra_ca_file.c_str()) != 1) return {};
  // The flags libcurl sets on a store it verifies with: chains are built from trusted issuers first, and a
  // trusted intermediate is an anchor. libcurl sets them again on each connection; they are the same bits.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  return store;
}

}  // namespace

void TrustStoreRelease::operator()(X509_STORE* store) const noexcept { X509_STORE_free(store); }

const TrustStoreFiles& system_trust_files() {
  static const TrustStoreFiles files = [] {
    init_curl_with_wiped_memory();
    TrustStoreFiles found{X509_get_default_cert_file(), X509_get_default_cert_dir(), {}};
    const std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    char* bundle = nullptr;
    char* directory = nullptr;
    if (easy && curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle != nullptr) {
      found.bundle = bundle;
      found.directory.clear();
      if (curl_easy_getinfo(easy.get(), CURLINFO_CAPATH, &directory) == CURLE_OK && directory != nullptr) {
        found.directory = directory;
      }
    }
    return found;
  }();
  return files;
}

TrustStoreCache::TrustStoreCache(Clock clock) : clock_(std::move(clock)) {}

TrustStoreRef TrustStoreCache::acquire(const TrustStoreFiles& files) {
  const auto read_began = clock_();
  const auto bundle_stamp = stamp_of(files.bundle);
  const auto extra_stamp = stamp_of(files.extra_ca_file);
  if (!bundle_stamp || !extra_stamp) return {};
  const platform::StampedValue<TrustStoreRef, 2>::Paths paths{files.bundle, files.extra_ca_file};
  const platform::StampedValue<TrustStoreRef, 2>::Stamps stamps{*bundle_stamp, *extra_stamp};

  const std::lock_guard lock(mutex_);
  if (const TrustStoreRef* kept = kept_.find(paths, stamps); kept != nullptr && X509_STORE_up_ref(kept->get()) == 1) {
    return TrustStoreRef(kept->get());
  }
  // Read under the lock: a change of the files is rare, and exchanges waiting meanwhile then share the result.
  TrustStoreRef store = read_store(files);
  ++loads_;
  if (!store || X509_STORE_up_ref(store.get()) != 1) {
    kept_.forget();
    return {};
  }
  TrustStoreRef handed_out(store.get());
  kept_.keep(paths, stamps, read_began, std::move(store));
  return handed_out;
}

std::uint64_t TrustStoreCache::loads() const {
  const std::lock_guard lock(mutex_);
  return loads_;
}

TrustStoreCache& process_trust_stores() {
  static TrustStoreCache cache;
  return cache;
}

}  // namespace brenvia::cloud::detail
