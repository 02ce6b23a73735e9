// Stands in for SetupAPI's list of present printer-class devices: the USB devices that expose a printer
// interface (interface class 7), read from sysfs (bus/usb/devices). The identifiers Windows would give them
// (USB\VID_…&PID_…\serial) are built by the caller from these facts; nothing here knows about queues.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace brenvia::platform {

struct UsbPrinterDevice {
  std::string vendor_id;     // idVendor, four hexadecimal digits as sysfs writes them
  std::string product_id;    // idProduct
  std::string serial;        // empty when the device reports none
  std::string manufacturer;  // empty when the device reports none
  std::string product;       // empty when the device reports none

  friend bool operator==(const UsbPrinterDevice&, const UsbPrinterDevice&) = default;
};

// The connected USB printers under `sysfs_root` (normally system_path("/sys")), in directory-name order, at most
// `limit` of them. A root without bus/usb/devices is a machine without USB: no devices, no error. A device
// whose attributes cannot be read is skipped, as SetupAPI skips a device whose id cannot be read.
Result<std::vector<UsbPrinterDevice>, PlatformError> list_usb_printer_devices(const std::filesystem::path& sysfs_root,
                                                                               std::size_t limit = 256);

}  // namespace brenvia::platform
