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

// Adds an account to the real password database for the test's life.
class TemporaryAccount {
 public:
  // `home` names the account's home folder (not created); none leaves useradd's default.
  TemporaryAccount(uid_t uid, const std::string& shell, std::string name = "",
                   const std::optional<std::filesystem::path>& home = std::nullopt)
      : name_(name.empty() ? "brenvia-test-" + std::to_string(uid) : std::move(name)) {
    const std::string home_option = home ? " --home-dir '" + home->string() + "'" : "";
    const std::string command = "useradd --no-create-home --no-user-group --gid 65534 --uid " + std::to_string(uid) +
                                home_option + " --shell " + shell + " " + name_ + " 2>&1";
    created_ = std::system(command.c_str()) == 0;
  }
  ~TemporaryAccount() {
    if (created_) (void)std::system(("userdel " + name_ + " 2>&1").c_str());
  }
  TemporaryAccount(const TemporaryAccount&) = delete;
  TemporaryAccount& operator=(const TemporaryAccount&) = delete;
  bool created() const { return created_; }

 private:
  std::string name_;
  bool created_ = false;
};

// A uid of 1000 or more with no account yet; 0 when none is free. Test programs run side by side, each adding
// accounts: the search starts at a place of this process's own, so two of them rarely pick the same uid between
// the look and useradd.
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
