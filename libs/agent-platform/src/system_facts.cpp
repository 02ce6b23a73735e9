/*
 * Reports facts about the running host: node name, kernel release and machine from uname,
 * PRETTY_NAME from os-release, the effective user's name, and whether a shared library is already
 * loaded.
 */
#include "agent-platform/system_facts.hpp"

#include "agent-platform/paths.hpp"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace brenvia::platform {
namespace {

Result<utsname, PlatformError> read_uname() {
  utsname names{};
  if (::uname(&names) != 0) return fail(last_error("read uname"));
  return names;
}

// Strips one pair of matching quotes, single or double; a value such as 'x" is returned unchanged.
std::string unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

Result<std::string, PlatformError> host_name() {
  auto names = read_uname();
  if (!names) return fail(std::move(names).error());
  return std::string(names->nodename);
}

Result<std::string, PlatformError> os_pretty_name() {
  // /etc is tried before /usr/lib, and the first PRETTY_NAME line found wins; a file that cannot
  // be opened yields no lines.
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream stream(system_path(file));
    for (std::string line; std::getline(stream, line);) {
      // 12 is the length of "PRETTY_NAME=".
      if (line.rfind("PRETTY_NAME=", 0) == 0) return unquote(line.substr(12));
    }
  }
  return fail(PlatformError{ENOENT, "read os-release"});
}

Result<std::string, PlatformError> kernel_release() {
  auto names = read_uname();
  if (!names) return fail(std::move(names).error());
  return std::string(names->release);
}

Result<std::string, PlatformError> machine_name() {
  auto names = read_uname();
  if (!names) return fail(std::move(names).error());
  return std::string(names->machine);
}

Result<std::string, PlatformError> user_name() {
  // The buffer has a fixed 16384 bytes, so an entry needing more fails with getpwuid_r's ERANGE.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
  if (error != 0) return fail(PlatformError{error, "read the password database"});
  // No password entry for the uid becomes ENOENT.
  if (found == nullptr) return fail(PlatformError{ENOENT, "read the password database"});
  return std::string(found->pw_name);
}

bool library_loaded(const std::string& soname) noexcept {
  // RTLD_NOLOAD only finds a library already in the process and never loads one; dlclose then
  // drops the reference this lookup took.
  void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  ::dlclose(handle);
  return true;
}

}  // namespace brenvia::platform
