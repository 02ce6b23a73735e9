/*
 * Finds the running program's file by reading the /proc/self/exe link, and its folder as that
 * file's parent path; failures come back as PlatformError values.
 */
#include "agent-platform/program_folder.hpp"

#include <cerrno>
#include <climits>
#include <string>

#include <unistd.h>

namespace brenvia::platform {

Result<std::filesystem::path, PlatformError> running_program_path() {
  std::string buffer(PATH_MAX + 1, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) return fail(last_error("read the running program's path"));
  // readlink adds no terminator and truncates silently, so a result that fills the whole PATH_MAX
  // + 1 buffer may be cut short and is refused.
  if (static_cast<std::size_t>(length) >= buffer.size()) {
    return fail(PlatformError{ENAMETOOLONG, "read the running program's path"});
  }
  buffer.resize(static_cast<std::size_t>(length));
  return std::filesystem::path(buffer);
}

Result<std::filesystem::path, PlatformError> running_program_folder() {
  auto program = running_program_path();
  if (!program) return fail(std::move(program).error());
  if (!program->is_absolute() || !program->has_parent_path()) {
    return fail(PlatformError{ENOENT, "find the running program's folder"});
  }
  return program->parent_path();
}

}  // namespace brenvia::platform
