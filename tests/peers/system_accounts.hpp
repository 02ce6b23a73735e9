// Test helpers for the machine's own user database and access lists (root only): a temporary account that
// lives as long as the test, a free regular uid, and the permissions a POSIX ACL gives one user.
#pragma once

#include "agent-platform/peer_identity.hpp"

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace brenvia::test_peers {

// A uid of 1000 or more with no account yet; 0 when none is free. The search starts at a place of this process's
// own so that test programs running side by side rarely look at the same uid first.
inline uid_t free_regular_uid() {
  constexpr uid_t kFirst = 1900;
  constexpr uid_t kCount = 1000;
  const uid_t start = static_cast<uid_t>(::getpid()) % kCount;
  for (uid_t step = 0; step < kCount; ++step) {
    const uid_t uid = kFirst + (start + step) % kCount;
    if (!platform::login_shell_of(uid)) return uid;
  }
  return 0;
}

// Adds an account with a free regular uid to the real password database for the test's life; its name is
// `prefix` followed by the uid. Another test program may take the same uid (or hold the database's lock) between
// the look and useradd, so a refused useradd is tried again with the next free uid.
class TemporaryAccount {
 public:
  // `home` names the account's home folder (not created); none leaves useradd's default.
  explicit TemporaryAccount(const std::string& shell, const std::string& prefix = "brenvia-test-",
                            const std::optional<std::filesystem::path>& home = std::nullopt) {
    const std::string home_option = home ? " --home-dir '" + home->string() + "'" : "";
    for (int attempt = 0; attempt < 50 && !created_; ++attempt) {
      const uid_t uid = free_regular_uid();
      if (uid == 0) break;
      const std::string name = prefix + std::to_string(uid);
      const std::string command = "useradd --no-create-home --no-user-group --gid 65534 --uid " +
                                  std::to_string(uid) + home_option + " --shell " + shell + " " + name + " 2>&1";
      if (std::system(command.c_str()) == 0) {
        created_ = true;
        uid_ = uid;
        name_ = name;
      } else {
        ::usleep(20000 + 1000 * static_cast<useconds_t>(::getpid() % 50));
      }
    }
  }
  ~TemporaryAccount() {
    if (created_) (void)std::system(("userdel " + name_ + " 2>&1").c_str());
  }
  TemporaryAccount(const TemporaryAccount&) = delete;
  TemporaryAccount& operator=(const TemporaryAccount&) = delete;
  bool created() const { return created_; }
  // 0 when the account could not be added.
  uid_t uid() const { return uid_; }

 private:
  std::string name_;
  uid_t uid_ = 0;
  bool created_ = false;
};

// The permissions (rwx as 4/2/1) of the ACL entry naming `uid`; none when there is none.
inline std::optional<int> acl_permissions_of(const std::filesystem::path& path, uid_t uid) {
  acl_t acl = ::acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
  if (acl == nullptr) return std::nullopt;
  std::optional<int> found;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (::acl_get_tag_type(entry, &tag) != 0 || tag != ACL_USER) continue;
    auto* qualifier = static_cast<uid_t*>(::acl_get_qualifier(entry));
    const bool named = qualifier != nullptr && *qualifier == uid;
    ::acl_free(qualifier);
    acl_permset_t set = nullptr;
    if (!named || ::acl_get_permset(entry, &set) != 0) continue;
    found = (::acl_get_perm(set, ACL_READ) == 1 ? 4 : 0) | (::acl_get_perm(set, ACL_WRITE) == 1 ? 2 : 0) |
            (::acl_get_perm(set, ACL_EXECUTE) == 1 ? 1 : 0);
  }
  ::acl_free(acl);
  return found;
}

}  // namespace brenvia::test_peers
