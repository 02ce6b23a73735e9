// Stands in for GetLastError and the Win32 error numbers that user texts carry.
// Failures of this layer keep the errno they came from; the user texts that quote a
// Win32 number get it from win32_error_from_errno. The mapping is many-to-one and
// cannot give back every Win32 number: the service numbers (1056-1072) and 1223 have
// no errno; the layers that stand in for those interfaces use the constants below.
#pragma once

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

namespace brenvia::platform {

// A failed system call: its errno and what was being done (English developer text,
// never a secret). End of stream on a read is reported as EPIPE, a missed deadline as
// ETIMEDOUT, a size cap as EFBIG.
struct [[nodiscard]] PlatformError {
  int errno_value = 0;
  std::string action;

  // strerror text of errno_value ("No such file or directory").
  std::string system_text() const;
  // action + ": " + system_text().
  std::string describe() const;
  // The system's description as the user texts quote it: system_text() + " (os error <errno>)".
  std::string os_error_text() const;
  // The Win32 error number the system's user texts quote for this failure.
  std::uint32_t win32_error() const noexcept;
  bool timed_out() const noexcept { return errno_value == ETIMEDOUT; }

  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

// A PlatformError of the current errno.
PlatformError last_error(std::string action);

// Win32 error numbers the system's texts and checks name.
namespace win32 {
inline constexpr std::uint32_t kFileNotFound = 2;         // ERROR_FILE_NOT_FOUND
inline constexpr std::uint32_t kPathNotFound = 3;         // ERROR_PATH_NOT_FOUND
inline constexpr std::uint32_t kTooManyOpenFiles = 4;     // ERROR_TOO_MANY_OPEN_FILES
inline constexpr std::uint32_t kAccessDenied = 5;         // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kInvalidHandle = 6;        // ERROR_INVALID_HANDLE
inline constexpr std::uint32_t kNotEnoughMemory = 8;      // ERROR_NOT_ENOUGH_MEMORY
inline constexpr std::uint32_t kNotSameDevice = 17;       // ERROR_NOT_SAME_DEVICE
inline constexpr std::uint32_t kWriteProtect = 19;        // ERROR_WRITE_PROTECT
inline constexpr std::uint32_t kGenFailure = 31;          // ERROR_GEN_FAILURE
inline constexpr std::uint32_t kSharingViolation = 32;    // ERROR_SHARING_VIOLATION
inline constexpr std::uint32_t kNotSupported = 50;        // ERROR_NOT_SUPPORTED
inline constexpr std::uint32_t kInvalidParameter = 87;    // ERROR_INVALID_PARAMETER
inline constexpr std::uint32_t kBrokenPipe = 109;         // ERROR_BROKEN_PIPE
inline constexpr std::uint32_t kDiskFull = 112;           // ERROR_DISK_FULL
inline constexpr std::uint32_t kDirNotEmpty = 145;        // ERROR_DIR_NOT_EMPTY
inline constexpr std::uint32_t kAlreadyExists = 183;      // ERROR_ALREADY_EXISTS
inline constexpr std::uint32_t kBadExeFormat = 193;       // ERROR_BAD_EXE_FORMAT
inline constexpr std::uint32_t kFilenameTooLong = 206;    // ERROR_FILENAME_EXCED_RANGE
inline constexpr std::uint32_t kFileTooLarge = 223;       // ERROR_FILE_TOO_LARGE
inline constexpr std::uint32_t kPipeBusy = 231;           // ERROR_PIPE_BUSY
inline constexpr std::uint32_t kPipeConnected = 535;      // ERROR_PIPE_CONNECTED
inline constexpr std::uint32_t kOperationAborted = 995;   // ERROR_OPERATION_ABORTED
inline constexpr std::uint32_t kServiceAlreadyRunning = 1056;   // ERROR_SERVICE_ALREADY_RUNNING
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;     // ERROR_SERVICE_DOES_NOT_EXIST
inline constexpr std::uint32_t kServiceCannotAcceptCtrl = 1061; // ERROR_SERVICE_CANNOT_ACCEPT_CTRL
inline constexpr std::uint32_t kServiceNotActive = 1062;        // ERROR_SERVICE_NOT_ACTIVE
inline constexpr std::uint32_t kFailedServiceControllerConnect = 1063;  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
inline constexpr std::uint32_t kServiceMarkedForDelete = 1072;  // ERROR_SERVICE_MARKED_FOR_DELETE
inline constexpr std::uint32_t kIoDevice = 1117;          // ERROR_IO_DEVICE
inline constexpr std::uint32_t kCancelled = 1223;         // ERROR_CANCELLED (a declined elevation prompt)
inline constexpr std::uint32_t kDiskQuotaExceeded = 1295;  // ERROR_DISK_QUOTA_EXCEEDED
inline constexpr std::uint32_t kTimeout = 1460;           // ERROR_TIMEOUT
inline constexpr std::uint32_t kCantResolveFilename = 1921;  // ERROR_CANT_RESOLVE_FILENAME
}  // namespace win32

// errno → Win32 error number:
//   0 → 0; ENOENT, ECONNREFUSED → 2 (a socket file without a listener is a pipe that
//   does not exist); ENOTDIR → 3; EMFILE, ENFILE → 4; EACCES, EPERM, EISDIR → 5;
//   EBADF → 6; ENOMEM → 8; EXDEV → 17; EROFS → 19; ETXTBSY → 32; ENOSYS, EOPNOTSUPP → 50;
//   EINVAL, ESRCH → 87; EPIPE, ECONNRESET → 109 (the peer went away);
//   ENOSPC → 112; ENOTEMPTY → 145; EEXIST → 183; ENOEXEC → 193; ENAMETOOLONG → 206;
//   EFBIG → 223; EBUSY, EAGAIN, EADDRINUSE → 231 (the name is served and taken: all pipe
//   instances busy); ECANCELED, EINTR → 995; EIO → 1117; EDQUOT → 1295; ELOOP → 1921;
//   ETIMEDOUT → 1460; any other errno → 31 (ERROR_GEN_FAILURE).
std::uint32_t win32_error_from_errno(int errno_value) noexcept;

// The system's Win32 failure text: the action (which ends "（Win32 "), the number in
// decimal, then "）。". win32_failure_text("连接 Vornhost 失败（Win32 ", 109) →
// "连接 Vornhost 失败（Win32 109）。".
std::string win32_failure_text(std::string_view action, std::uint32_t number);
// The same for a PlatformError, through win32_error_from_errno.
std::string win32_failure_text(std::string_view action, const PlatformError& error);

}  // namespace brenvia::platform
