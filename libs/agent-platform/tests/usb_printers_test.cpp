// The connected-USB-printer list from a sysfs tree laid out in a temporary folder.
#include "agent-platform/usb_printers.hpp"

#include "peers/temp_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace brenvia::platform {
namespace {

namespace fs = std::filesystem;

// Writes one sysfs attribute file and creates its folders, so a device or interface folder exists
// as soon as any file is put in it.
void put(const fs::path& file, std::string_view text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// 1-1 and 2-1 each have an interface folder of class 07 and are listed in that order. 1-2 has only
// class 03 and usb1 has no interface folder, so neither is listed.
TEST(UsbPrintersTest, OnlyDevicesWithAPrinterInterfaceAreListed) {
  test_peers::TempFolder root("brenvia-sysfs");
  const fs::path devices = root.path() / "bus/usb/devices";
  // A printer with two interfaces (only one of class 7), a keyboard, and a printer without serial.
  put(devices / "1-1/idVendor", "0a5f\n");
  put(devices / "1-1/idProduct", "0164\n");
  put(devices / "1-1/serial", "T1\n");
  put(devices / "1-1/manufacturer", "Brenvia\n");
  put(devices / "1-1/product", "Label\n");
  put(devices / "1-1:1.0/bInterfaceClass", "07\n");
  put(devices / "1-1:1.1/bInterfaceClass", "ff\n");
  put(devices / "1-2/idVendor", "046d\n");
  put(devices / "1-2/idProduct", "c31c\n");
  put(devices / "1-2:1.0/bInterfaceClass", "03\n");
  put(devices / "2-1/idVendor", "04b8\n");
  put(devices / "2-1/idProduct", "0202\n");
  put(devices / "2-1:1.0/bInterfaceClass", "07\n");
  put(devices / "usb1/idVendor", "1d6b\n");

  auto found = list_usb_printer_devices(root.path());
  ASSERT_TRUE(found) << found.error().describe();
  ASSERT_EQ(found->size(), 2u);
  // Trailing newlines are dropped from values, and attributes with no file, as for 2-1, become
  // empty strings.
  EXPECT_EQ((*found)[0], (UsbPrinterDevice{"0a5f", "0164", "T1", "Brenvia", "Label"}));
  EXPECT_EQ((*found)[1], (UsbPrinterDevice{"04b8", "0202", "", "", ""}));

  // The second argument caps the count: with 1, only one of the two printers is returned.
  auto limited = list_usb_printer_devices(root.path(), 1);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
}

// A root without a bus/usb/devices folder gives an empty list, not an error.
TEST(UsbPrintersTest, MachineWithoutUsbHasNoDevices) {
  test_peers::TempFolder root("brenvia-sysfs");
  auto found = list_usb_printer_devices(root.path());
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

}  // namespace
}  // namespace brenvia::platform
