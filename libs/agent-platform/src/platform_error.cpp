/*
 * Gives PlatformError its texts and the errno it carries a Windows error number. system_text feeds
 * both describe and os_error_text, and win32_error runs the errno through win32_error_from_errno,
 * which the failure texts also use. last_error builds an error from the current errno, so it has
 * to be called right after the failing system call, before anything else can change errno.
 */
#include "agent-platform/platform_error.hpp"

#include <cstring>

namespace brenvia::platform {

std::string PlatformError::system_text() const {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in `buffer`.
  return std::string(::strerror_r(errno_value, buffer, sizeof buffer));
}

// e.g. action "open the file" with ENOENT gives "open the file: No such file or directory".
std::string PlatformError::describe() const { return action + ": " + system_text(); }

std::string PlatformError::os_error_text() const {
  // e.g. ENOENT gives "No such file or directory (os error 2)".
  return system_text() + " (os error " + std::to_string(errno_value) + ")";
}

std::uint32_t PlatformError::win32_error() const noexcept { return win32_error_from_errno(errno_value); }

// Reads errno at the call, so nothing may run between the failing call and this one.
PlatformError last_error(std::string action) { return PlatformError{errno, std::move(action)}; }

// Zero stays zero (no error); several errno values share a Win32 code, and any errno not listed
// becomes kGenFailure.
std::uint32_t win32_error_from_errno(int errno_value) noexcept {
  switch (errno_value) {
    case 0: return 0;
    case ENOENT:
    case ECONNREFUSED: return win32::kFileNotFound;
    case ENOTDIR: return win32::kPathNotFound;
    case EMFILE:
    case ENFILE: return win32::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR: return win32::kAccessDenied;
    case EBADF: return win32::kInvalidHandle;
    case ENOMEM: return win32::kNotEnoughMemory;
    case EXDEV: return win32::kNotSameDevice;
    case EROFS: return win32::kWriteProtect;
    case ETXTBSY: return win32::kSharingViolation;
    case ENOSYS:
    case EOPNOTSUPP: return win32::kNotSupported;
    case EINVAL:
    case ESRCH: return win32::kInvalidParameter;
    case EPIPE:
    case ECONNRESET: return win32::kBrokenPipe;
    case ENOSPC: return win32::kDiskFull;
    case ENOTEMPTY: return win32::kDirNotEmpty;
    case EEXIST: return win32::kAlreadyExists;
    case ENOEXEC: return win32::kBadExeFormat;
    case ENAMETOOLONG: return win32::kFilenameTooLong;
    case EFBIG: return win32::kFileTooLarge;
    case EBUSY:
    case EAGAIN:
    case EADDRINUSE: return win32::kPipeBusy;
    case ECANCELED:
    case EINTR: return win32::kOperationAborted;
    case EIO: return win32::kIoDevice;
    case EDQUOT: return win32::kDiskQuotaExceeded;
    case ELOOP: return win32::kCantResolveFilename;
    case ETIMEDOUT: return win32::kTimeout;
    default: return win32::kGenFailure;
  }
}

// The action text comes first, then the number in decimal, then a fixed closing text; the action
// is expected to lead into the number.
std::string win32_failure_text(std::string_view action, std::uint32_t number) {
  std::string text(action);
  text += std::to_string(number);
  text += "）。";
  return text;
}

std::string win32_failure_text(std::string_view action, const PlatformError& error) {
  return win32_failure_text(action, error.win32_error());
}

}  // namespace brenvia::platform
