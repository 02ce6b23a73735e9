// The certificate store TLS exchanges verify the cloud against, parsed once and shared by every exchange
// until one of its files changes. Parsing the system CA bundle is nearly all of the CPU a fresh-connection
// exchange costs (OpenSSL 3 decodes every certificate of it), and libcurl would redo it for each transfer.
// Only the parsed store is shared: each exchange still opens its own connection and handshake.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent-platform/file_stamp.hpp"

namespace brenvia::cloud::detail {

struct TrustStoreRelease {
  void operator()(X509_STORE* store) const noexcept;
};
// One reference to a store; the store lives while the cache or any exchange holds one.
using TrustStoreRef = std::unique_ptr<X509_STORE, TrustStoreRelease>;

struct TrustStoreFiles {
  std::string bundle;         // the system CA bundle
  std::string directory;      // the system's hashed certificate folder, looked up on demand; empty: none
  std::string extra_ca_file;  // an extra trusted CA file (non-production builds); empty: none
};

// The system bundle and folder libcurl itself would read by default.
const TrustStoreFiles& system_trust_files();

class TrustStoreCache {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // `clock` dates each read, to tell whether the read could have missed a change of a file (file_stamp.hpp).
  explicit TrustStoreCache(Clock clock = &std::chrono::system_clock::now);

  // The store made of these files: the kept one while both files keep their stamps, else one read afresh.
  // None when the bundle or the extra file is missing or holds no certificate (libcurl refuses that too).
  TrustStoreRef acquire(const TrustStoreFiles& files);
  // How often a store was read from its files.
  std::uint64_t loads() const;

 private:
  Clock clock_;
  mutable std::mutex mutex_;
  platform::StampedValue<TrustStoreRef, 2> kept_;
  std::uint64_t loads_ = 0;
};

// The process's cache, used by every exchange that names none.
TrustStoreCache& process_trust_stores();

}  // namespace brenvia::cloud::detail
