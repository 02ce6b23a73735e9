/*
 * Lists USB printers from sysfs by scanning interface entries under bus/usb/devices and keeping
 * devices that have an interface of class "07". For each such device it reads the id and string
 * attributes. Interface names are sorted, so the order is stable, and each device is reported at
 * most once, up to limit.
 */
#include "agent-platform/usb_printers.hpp"

#include "agent-platform/file_descriptor.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

namespace brenvia::platform {
namespace {

// sysfs attributes are one short line; anything longer than this is not an attribute we want.
constexpr std::size_t kAttributeLimit = 512;

// The attribute's text without its line end; none when it cannot be read.
std::optional<std::string> read_attribute(const std::filesystem::path& file) {
  // O_NOFOLLOW makes a symbolic link at the attribute itself fail to open, giving none.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  // At most 512 bytes are read; longer content is cut to its first 512 bytes rather than refused.
  std::string text(kAttributeLimit, '\0');
  std::size_t used = 0;
  while (used < text.size()) {
    ssize_t got = ::read(fd.get(), text.data() + used, text.size() - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
  }
  text.resize(used);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

Result<std::vector<UsbPrinterDevice>, PlatformError> list_usb_printer_devices(const std::filesystem::path& sysfs_root,
                                                                               std::size_t limit) {
  const std::filesystem::path devices = sysfs_root / "bus" / "usb" / "devices";
  DIR* dir = ::opendir(devices.c_str());
  if (dir == nullptr) {
    // A missing devices directory means no USB bus, so the result is an empty list, not an error.
    if (errno == ENOENT || errno == ENOTDIR) return std::vector<UsbPrinterDevice>{};
    return fail(last_error("open " + devices.string()));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared before each call to
  // tell the two apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    // Interfaces are named <device>:<configuration>.<interface>.
    if (name.find(':') != std::string_view::npos) names.emplace_back(name);
    errno = 0;
  }
  int read_errno = errno;
  ::closedir(dir);
  if (read_errno != 0) {
    errno = read_errno;
    return fail(last_error("read " + devices.string()));
  }
  std::sort(names.begin(), names.end());

  std::vector<UsbPrinterDevice> found;
  std::vector<std::string> seen;
  for (const std::string& interface : names) {
    // A limit of 0 yields an empty list.
    if (found.size() >= limit) break;
    auto interface_class = read_attribute(devices / interface / "bInterfaceClass");
    if (!interface_class || *interface_class != "07") continue;
    // "1-1:1.0" gives the device "1-1".
    std::string device = interface.substr(0, interface.find(':'));
    // A device with several printer interfaces is reported once, for its first interface in sorted
    // order.
    if (std::find(seen.begin(), seen.end(), device) != seen.end()) continue;
    seen.push_back(device);
    auto vendor = read_attribute(devices / device / "idVendor");
    auto product_id = read_attribute(devices / device / "idProduct");
    // Vendor and product ids are required, and a device missing either is dropped after being
    // marked seen; the string attributes default to empty.
    if (!vendor || !product_id) continue;
    UsbPrinterDevice entry;
    entry.vendor_id = std::move(*vendor);
    entry.product_id = std::move(*product_id);
    entry.serial = read_attribute(devices / device / "serial").value_or("");
    entry.manufacturer = read_attribute(devices / device / "manufacturer").value_or("");
    entry.product = read_attribute(devices / device / "product").value_or("");
    found.push_back(std::move(entry));
  }
  return found;
}

}  // namespace brenvia::platform
