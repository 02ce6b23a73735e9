// The printer catalogue: the service's picture of the local print queues (name, kind, availability, paper
// forms, resolutions), rebuilt from the spooler at every call. On this platform the spooler is CUPS: a queue's
// kind comes from its device URI (the scheme names the back end) and the connected USB printers, its
// availability from the scheduler's state and reasons, its forms and resolutions from the media and
// resolutions the queue advertises.
//
// Printable widths are "measured" (the queue's media margins read again for one form) only within a deadline,
// once per form for the life of the process: a process-wide cache remembers every measured form, failed ones
// included. Plain reads only take widths from the cache.
#pragma once

#include "agent-core/agent_error.hpp"
#include "agent-core/result.hpp"
#include "agent-platform/print_spooler.hpp"
#include "agent-platform/usb_printers.hpp"
#include "agent-protocol/printer_records.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brenvia::windows {

// At most this many queues are looked at; queues with more media or resolutions get none of either.
inline constexpr std::size_t kCatalogQueueLimit = 64;
inline constexpr std::size_t kCatalogMediaLimit = 128;
inline constexpr std::size_t kCatalogResolutionLimit = 32;
inline constexpr std::size_t kConnectedDeviceLimit = 256;
inline constexpr std::size_t kPrintableWidthCacheLimit = 2048;
// The measuring budget of a refresh.
inline constexpr std::chrono::seconds kCatalogMeasureBudget{6};

// A connected printing device: its Windows-style instance id (USB\VID_0A5F&PID_0164\T1, upper-cased) and the
// facts a usb:// URI names.
struct ConnectedPrinter {
  std::string instance_id;
  std::string serial;
  std::string manufacturer;
  std::string product;
};

// What a build reads; every member defaults to the real spooler and sysfs. Tests replace single sources.
struct PrinterCatalogSources {
  std::function<Result<std::vector<platform::UsbPrinterDevice>, platform::PlatformError>()> usb_devices;
  std::function<Result<std::vector<platform::SpoolerQueueInfo>, platform::PlatformError>(std::size_t limit)> queues;
  std::function<Result<platform::SpoolerQueueMedia, platform::PlatformError>(std::string_view queue)> media;
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The real sources; the USB devices under `sysfs_root` (default: system_path("/sys")).
PrinterCatalogSources default_catalog_sources(std::optional<std::filesystem::path> sysfs_root = std::nullopt);

// Failures below are PRINTER_UNAVAILABLE; their message is the failure text for people.

// The connected printers, or a failure with the message "读取已连接打印设备失败（Win32 n）。".
Result<std::vector<ConnectedPrinter>, AgentError> enumerate_printer_devices(const PrinterCatalogSources& sources);
// The spooler's queues (the first 64), or a failure with the message "读取 Windows 打印机目录失败（Win32 n）。".
Result<std::vector<platform::SpoolerQueueInfo>, AgentError> enumerate_printers(const PrinterCatalogSources& sources);

PrinterQueueKindV1 classify_printer_queue(const platform::SpoolerQueueInfo& queue,
                                          const std::vector<ConnectedPrinter>& devices);
PrinterAvailabilityV1 printer_availability(const platform::SpoolerQueueInfo& queue);

// 0 when either is not positive, else round(pixels × 254 ÷ dpi), halves away from zero, clamped to 32 bits.
std::uint32_t pixels_to_tenths_mm(std::int64_t pixels, std::int64_t dpi) noexcept;

// The Windows paper number of a standard PWG size (iso_a4_210x297mm → 9), none for the others.
std::optional<std::uint16_t> standard_paper_id(std::string_view pwg_media_name) noexcept;
// The paper forms of a media list: standard sizes keep their number, others are 256 + their index; entries
// without a positive size are left out. No printable widths.
std::vector<PrinterPaperFormV1> paper_forms_of(const std::vector<platform::SpoolerMedia>& media);
// The media entry that a paper id names in the list, if any.
std::optional<platform::SpoolerMedia> media_of_paper(const std::vector<platform::SpoolerMedia>& media,
                                                     std::uint16_t paper_id);

// The catalogue without measuring (printable widths only from the cache), or the first failure of the two above.
Result<std::vector<PrinterQueueV1>, AgentError> read_printer_catalog(const PrinterCatalogSources& sources);
// The same, measuring forms not yet cached until `deadline`.
Result<std::vector<PrinterQueueV1>, AgentError> read_printer_catalog(const PrinterCatalogSources& sources,
                                                                     std::chrono::steady_clock::time_point deadline);

// For tests: empties the process-wide printable-width cache.
void clear_printable_width_cache();

}  // namespace brenvia::windows
