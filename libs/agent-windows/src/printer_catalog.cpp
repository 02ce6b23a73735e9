/*
 * Builds the printer catalog. It reads connected USB devices and spooler queues through the
 * functions in PrinterCatalogSources, classifies each queue as virtual, network, physical or
 * unconfirmed, and derives its availability from state flags and reason keywords. Physical queues
 * also get paper forms and resolutions. Each form gets a Windows paper number, either from a fixed
 * table of standard PWG names or as 256 plus its media index, and media_of_paper maps a number
 * back the same way. Printable widths go into a process-wide, mutex-guarded cache: only the
 * deadline overload of read_printer_catalog measures them, while both overloads fill forms from
 * whatever the cache holds.
 */
#include "agent-windows/printer_catalog.hpp"

#include "agent-core/ascii.hpp"
#include "agent-core/unicode.hpp"
#include "agent-platform/paths.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <tuple>

namespace brenvia::windows {
namespace {

using platform::SpoolerMedia;
using platform::SpoolerQueueInfo;

// The spooler or the device list could not be read: PRINTER_UNAVAILABLE, with the failure text for people.
AgentError catalog_failure(std::string_view action, const platform::PlatformError& error) {
  return AgentError::with_message(AgentErrorCode::PRINTER_UNAVAILABLE, platform::win32_failure_text(action, error));
}

// ---- device URIs ----

struct DeviceUri {
  std::string scheme;  // lower-case
  std::string host;    // percent-decoded
  std::string path;    // percent-decoded, without the leading slash
  std::string query;
};

// Decodes each %XY with two hex digits into one byte, so "Desk%20Printer" becomes "Desk Printer".
// A '%' not followed by two hex digits is copied as it is, and decoded bytes are not checked as
// UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) && is_ascii_hex_digit(text[i + 2])) {
      out.push_back(static_cast<char>(ascii_hex_value(text[i + 1]) * 16 + ascii_hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

DeviceUri parse_device_uri(std::string_view uri) {
  DeviceUri parsed;
  std::size_t colon = uri.find(':');
  if (colon == std::string_view::npos) return parsed;
  parsed.scheme = ascii_lowercase(uri.substr(0, colon));
  std::string_view rest = uri.substr(colon + 1);
  std::size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    parsed.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    parsed.host = percent_decode(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  while (rest.starts_with('/')) rest.remove_prefix(1);
  parsed.path = percent_decode(rest);
  return parsed;
}

// Returns the decoded value of the first pair whose key matches exactly. Pairs without '=' are
// skipped, and "serial=" yields an empty string rather than no value.
std::optional<std::string> query_value(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return percent_decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// Keeps only ASCII letters and digits, upper-cased, so "Desk Printer-2" and "desk_printer2" both
// become "DESKPRINTER2".
std::string reduce_to_alnum_upper(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (is_ascii_alnum(c)) out.push_back(ascii_upper(c));
  }
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Windows' reason keywords may carry a severity suffix; the base names the condition.
std::string_view reason_base(std::string_view reason) {
  // Only one suffix is removed: "media-jam-error" gives "media-jam", while "offline" stays as it
  // is.
  for (std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (reason.ends_with(suffix)) return reason.substr(0, reason.size() - suffix.size());
  }
  return reason;
}

// ---- the printable-width cache ----

using CacheKey = std::tuple<std::string, std::string, std::uint16_t, std::uint32_t, std::uint32_t>;

struct PrintableWidthCache {
  std::mutex lock;
  // An empty optional records a form that was measured without a usable width, so that form is not
  // measured again while the entry lasts.
  std::map<CacheKey, std::optional<std::uint32_t>> widths;
};

// A function-local static, built on first use and shared by every thread and every catalog build
// in the process.
PrintableWidthCache& width_cache() {
  static PrintableWidthCache cache;
  return cache;
}

// The driver name and the form size are part of the key, so a changed driver or a resized form
// under the same paper number gets measured anew.
CacheKey key_of(const SpoolerQueueInfo& queue, const PrinterPaperFormV1& form) {
  return {queue.name, queue.make_and_model, form.paper_id, form.width_tenths_mm, form.height_tenths_mm};
}

// Rounds half up. For example, 21000 gives 2100 and 21005 gives 2101. Zero or negative input gives
// 0, and the result saturates at 0xFFFFFFFF.
std::uint32_t hundredths_to_tenths(std::int64_t hundredths) noexcept {
  if (hundredths <= 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>((hundredths + 5) / 10, 0xFFFFFFFF));
}

// Reads the queue's media again and takes the form's width less its side margins, when the queue still offers
// that form at (within 1.5 mm) the form's width.
std::optional<std::uint32_t> measure_printable_width(const PrinterCatalogSources& sources,
                                                     const SpoolerQueueInfo& queue, const PrinterPaperFormV1& form) {
  auto media = sources.media(queue.name);
  if (!media) return std::nullopt;
  auto entry = media_of_paper(media->media, form.paper_id);
  if (!entry || entry->left_margin < 0 || entry->right_margin < 0) return std::nullopt;
  const std::uint32_t width = hundredths_to_tenths(entry->width);
  const std::int64_t difference = static_cast<std::int64_t>(width) - form.width_tenths_mm;
  // For a form 2100 tenths wide, an entry 21000 hundredths wide rounds to 2100, a difference of 0,
  // and passes. An entry 21200 wide gives 2120, a difference of 20, and is rejected.
  if (width == 0 || difference > 15 || difference < -15) return std::nullopt;
  // With 400 hundredths of margin on each side of a 21000 entry, (21000 - 800 + 5) / 10 = 2020
  // tenths are printable.
  const std::uint32_t printable =
      hundredths_to_tenths(static_cast<std::int64_t>(entry->width) - entry->left_margin - entry->right_margin);
  if (printable == 0) return std::nullopt;
  return printable;
}

// Measures the queue's forms that need it, smallest first, until the deadline; false once it has passed.
bool measure_forms(const PrinterCatalogSources& sources, const SpoolerQueueInfo& queue,
                   const std::vector<PrinterPaperFormV1>& forms, std::chrono::steady_clock::time_point deadline) {
  std::vector<const PrinterPaperFormV1*> pending;
  {
    PrintableWidthCache& cache = width_cache();
    std::lock_guard guard(cache.lock);
    for (const auto& form : forms) {
      // Only forms up to 300 mm on each side that have no cache entry (measured or failed) are
      // queued for measuring.
      if (form.width_tenths_mm <= 3000 && form.height_tenths_mm <= 3000 && !cache.widths.contains(key_of(queue, form))) {
        pending.push_back(&form);
      }
    }
  }
  // Sorts by area, smallest first, so a tight deadline still covers the small forms. The stable
  // sort keeps media order among forms of equal area.
  std::stable_sort(pending.begin(), pending.end(), [](const PrinterPaperFormV1* a, const PrinterPaperFormV1* b) {
    return static_cast<std::uint64_t>(a->width_tenths_mm) * a->height_tenths_mm <
           static_cast<std::uint64_t>(b->width_tenths_mm) * b->height_tenths_mm;
  });
  for (const PrinterPaperFormV1* form : pending) {
    // The deadline is checked only before each measurement, so one slow media read can run past
    // it.
    if (sources.now() >= deadline) return false;
    // The media read runs outside the lock. Two threads can therefore measure the same form; the
    // later write wins.
    std::optional<std::uint32_t> width = measure_printable_width(sources, queue, *form);
    PrintableWidthCache& cache = width_cache();
    std::lock_guard guard(cache.lock);
    // Once the cache holds kPrintableWidthCacheLimit entries it is emptied completely before the
    // new entry goes in, so it never exceeds that size.
    if (cache.widths.size() > kPrintableWidthCacheLimit - 1) cache.widths.clear();
    cache.widths[key_of(queue, *form)] = width;
  }
  return true;
}

void fill_cached_widths(const SpoolerQueueInfo& queue, std::vector<PrinterPaperFormV1>& forms) {
  PrintableWidthCache& cache = width_cache();
  std::lock_guard guard(cache.lock);
  for (auto& form : forms) {
    auto found = cache.widths.find(key_of(queue, form));
    // A form with no cache entry gets an empty width. A width from an earlier pass shows only
    // while the cache still holds it.
    form.printable_width_tenths_mm = found != cache.widths.end() ? found->second : std::nullopt;
  }
}

Result<std::vector<PrinterQueueV1>, AgentError> build_catalog(
    const PrinterCatalogSources& sources, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Either listing failing fails the whole catalog.
  auto devices = enumerate_printer_devices(sources);
  if (!devices) return fail(std::move(devices.error()));
  auto printers = enumerate_printers(sources);
  if (!printers) return fail(std::move(printers.error()));

  // Once measure_forms reports the deadline passed, later queues skip measuring but still take
  // whatever widths the cache already holds.
  bool measuring = deadline.has_value();
  std::vector<PrinterQueueV1> catalog;
  for (const SpoolerQueueInfo& printer : *printers) {
    if (printer.name.empty()) continue;
    PrinterQueueV1 queue;
    queue.queue_name = printer.name;
    queue.kind = classify_printer_queue(printer, *devices);
    queue.availability = printer_availability(printer);
    if (queue.kind == PrinterQueueKindV1::PHYSICAL) {
      if (auto media = sources.media(printer.name)) {
        // A media total of zero or above kCatalogMediaLimit leaves the queue with no forms and no
        // resolutions. An out-of-range resolution total drops every resolution, and a single one
        // above 65535 dpi is skipped.
        if (media->media_total >= 1 && media->media_total <= kCatalogMediaLimit) {
          queue.paper_forms = paper_forms_of(media->media);
          if (media->resolution_total >= 1 && media->resolution_total <= kCatalogResolutionLimit) {
            for (const auto& resolution : media->resolutions) {
              if (resolution.x_dpi <= 0xFFFF && resolution.y_dpi <= 0xFFFF) {
                queue.resolutions.push_back({static_cast<std::uint16_t>(resolution.x_dpi),
                                             static_cast<std::uint16_t>(resolution.y_dpi)});
              }
            }
          }
        }
      }
      if (measuring) measuring = measure_forms(sources, printer, queue.paper_forms, *deadline);
      fill_cached_widths(printer, queue.paper_forms);
    }
    catalog.push_back(std::move(queue));
  }
  // The final order is byte-wise by queue name, independent of spooler order; ties keep their
  // spooler order.
  std::stable_sort(catalog.begin(), catalog.end(),
                   [](const PrinterQueueV1& a, const PrinterQueueV1& b) { return a.queue_name < b.queue_name; });
  return catalog;
}

// PWG names of the standard sizes and their Windows paper numbers.
struct StandardPaper {
  std::string_view pwg;
  std::uint16_t id;
};
constexpr std::array<StandardPaper, 16> kStandardPapers{{
    {"na_letter_8.5x11in", 1},
    {"na_ledger_11x17in", 3},
    {"na_legal_8.5x14in", 5},
    {"na_invoice_5.5x8.5in", 6},
    {"na_executive_7.25x10.5in", 7},
    {"iso_a3_297x420mm", 8},
    {"iso_a4_210x297mm", 9},
    {"iso_a5_148x210mm", 11},
    {"jis_b4_257x364mm", 12},
    {"jis_b5_182x257mm", 13},
    {"na_number-10_4.125x9.5in", 20},
    {"iso_dl_110x220mm", 27},
    {"iso_c5_162x229mm", 28},
    {"iso_c4_229x324mm", 30},
    {"iso_c6_114x162mm", 31},
    {"iso_a6_105x148mm", 70},
}};

}  // namespace

PrinterCatalogSources default_catalog_sources(std::optional<std::filesystem::path> sysfs_root) {
  // Only the USB listing uses the root. The lambda captures it by value, so the sources stay valid
  // after the argument is gone.
  std::filesystem::path root = sysfs_root ? std::move(*sysfs_root) : platform::system_path("/sys");
  PrinterCatalogSources sources;
  sources.usb_devices = [root] { return platform::list_usb_printer_devices(root, kConnectedDeviceLimit); };
  sources.queues = [](std::size_t limit) { return platform::list_spooler_queues(limit); };
  sources.media = [](std::string_view queue) {
    // One more than the limits, so that a queue offering too many is seen.
    return platform::read_spooler_queue_media(queue, kCatalogMediaLimit + 1, kCatalogResolutionLimit + 1);
  };
  sources.now = [] { return std::chrono::steady_clock::now(); };
  return sources;
}

Result<std::vector<ConnectedPrinter>, AgentError> enumerate_printer_devices(const PrinterCatalogSources& sources) {
  auto devices = sources.usb_devices();
  if (!devices) return fail(catalog_failure("读取已连接打印设备失败（Win32 ", devices.error()));
  std::vector<ConnectedPrinter> connected;
  for (const auto& device : *devices) {
    // Stops at the limit even if the source returned more devices.
    if (connected.size() >= kConnectedDeviceLimit) break;
    ConnectedPrinter printer;
    // Vendor "abcd", product "1234" and serial "a1" give "USB\VID_ABCD&PID_1234\A1" after
    // upper-casing. Without a serial, the last part is left off.
    std::string id = "USB\\VID_" + device.vendor_id + "&PID_" + device.product_id;
    if (!device.serial.empty()) id += "\\" + device.serial;
    printer.instance_id = ascii_uppercase(trim_white_space(id));
    printer.serial = device.serial;
    printer.manufacturer = device.manufacturer;
    printer.product = device.product;
    connected.push_back(std::move(printer));
  }
  return connected;
}

Result<std::vector<SpoolerQueueInfo>, AgentError> enumerate_printers(const PrinterCatalogSources& sources) {
  auto queues = sources.queues(kCatalogQueueLimit);
  if (!queues) return fail(catalog_failure("读取 Windows 打印机目录失败（Win32 ", queues.error()));
  // Trims to the limit if the source returned more queues than it was asked for.
  if (queues->size() > kCatalogQueueLimit) queues->resize(kCatalogQueueLimit);
  return std::move(*queues);
}

// The tests run in order: virtual, then network, then a USB match, then a name match. So a remote
// queue with a file back end is virtual, and a remote queue is network whatever its scheme.
PrinterQueueKindV1 classify_printer_queue(const SpoolerQueueInfo& queue,
                                          const std::vector<ConnectedPrinter>& devices) {
  const std::string name = ascii_lowercase(queue.name);
  const std::string driver = ascii_lowercase(queue.make_and_model);
  if (queue.fax) return PrinterQueueKindV1::VIRTUAL;
  // Both sides are lower-cased, so these markers match case-insensitively anywhere in the name or
  // the driver.
  for (std::string_view marker : {"microsoft print to pdf", "microsoft xps document writer", "onenote", "fax"}) {
    if (contains(name, marker) || contains(driver, marker)) return PrinterQueueKindV1::VIRTUAL;
  }
  const std::string_view uri_text = trim_white_space(queue.device_uri);
  const DeviceUri uri = parse_device_uri(uri_text);
  // File and PDF back ends and the null device print nowhere.
  if (uri.scheme == "file" || uri.scheme == "cups-pdf" || uri_text == "/dev/null") return PrinterQueueKindV1::VIRTUAL;
  if (queue.remote) return PrinterQueueKindV1::NETWORK;
  for (std::string_view network : {"ipp", "ipps", "http", "https", "socket", "lpd", "smb", "dnssd", "mdns"}) {
    if (uri.scheme == network) return PrinterQueueKindV1::NETWORK;
  }
  if (uri.scheme == "usb") {
    // CUPS's usb back end names the device by make and model, and by serial number when it has one.
    auto serial = query_value(uri.query, "serial");
    for (const auto& device : devices) {
      if (serial ? (!serial->empty() && ascii_iequals(device.serial, *serial))
                 : (!device.manufacturer.empty() && ascii_iequals(device.manufacturer, uri.host) &&
                    ascii_iequals(device.product, uri.path))) {
        return PrinterQueueKindV1::PHYSICAL;
      }
    }
    return PrinterQueueKindV1::UNCONFIRMED;
  }
  // Matches a reduced queue name inside a device's reduced instance id or
  // manufacturer-plus-product. For example, "Desk Printer 2" becomes "DESKPRINTER2", which matches
  // manufacturer "Desk" with product "Printer 2".
  const std::string reduced = reduce_to_alnum_upper(queue.name);
  // A reduced name shorter than four characters stays UNCONFIRMED without being compared.
  if (reduced.size() < 4) return PrinterQueueKindV1::UNCONFIRMED;
  for (const auto& device : devices) {
    if (contains(reduce_to_alnum_upper(device.instance_id), reduced) ||
        contains(reduce_to_alnum_upper(device.manufacturer + device.product), reduced)) {
      return PrinterQueueKindV1::PHYSICAL;
    }
  }
  return PrinterQueueKindV1::UNCONFIRMED;
}

PrinterAvailabilityV1 printer_availability(const SpoolerQueueInfo& queue) {
  auto has_reason = [&](std::string_view base) {
    return std::any_of(queue.state_reasons.begin(), queue.state_reasons.end(),
                       [&](const std::string& reason) { return reason_base(reason) == base; });
  };
  // OFFLINE takes priority over PAUSED, which takes priority over ERROR.
  if (!queue.accepting_jobs || has_reason("offline")) return PrinterAvailabilityV1::OFFLINE;
  if (queue.state == platform::SpoolerQueueState::stopped) return PrinterAvailabilityV1::PAUSED;
  for (const std::string& reason : queue.state_reasons) {
    std::string_view base = reason_base(reason);
    // Any reason ending in "-error" counts as an error. media-empty, media-jam and door-open count
    // at any severity, warnings included.
    if (std::string_view(reason).ends_with("-error") || base == "media-empty" || base == "media-jam" ||
        base == "door-open") {
      return PrinterAvailabilityV1::ERROR;
    }
  }
  // A remote queue with nothing wrong is reported as UNCONFIRMED, not AVAILABLE.
  return queue.remote ? PrinterAvailabilityV1::UNCONFIRMED : PrinterAvailabilityV1::AVAILABLE;
}

// For example, 2480 px at 300 dpi is round(2099.73) = 2100 tenths. Any non-positive input gives 0,
// and values at or above the 32-bit maximum saturate.
std::uint32_t pixels_to_tenths_mm(std::int64_t pixels, std::int64_t dpi) noexcept {
  if (pixels <= 0 || dpi <= 0) return 0;
  double value = std::round(static_cast<double>(pixels) * 254.0 / static_cast<double>(dpi));
  if (!(value < 4294967295.0)) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint16_t> standard_paper_id(std::string_view pwg_media_name) noexcept {
  for (const auto& paper : kStandardPapers) {
    if (paper.pwg == pwg_media_name) return paper.id;
  }
  return std::nullopt;
}

// Entries past kCatalogMediaLimit are ignored. An entry whose size rounds to zero is skipped but
// still uses up its index, so a custom entry at index 3 always gets number 259. Two entries with
// the same standard name get the same number.
std::vector<PrinterPaperFormV1> paper_forms_of(const std::vector<SpoolerMedia>& media) {
  std::vector<PrinterPaperFormV1> forms;
  for (std::size_t index = 0; index < media.size() && index < kCatalogMediaLimit; ++index) {
    const SpoolerMedia& entry = media[index];
    const std::uint32_t width = hundredths_to_tenths(entry.width);
    const std::uint32_t height = hundredths_to_tenths(entry.length);
    if (width == 0 || height == 0) continue;
    PrinterPaperFormV1 form;
    form.paper_id = standard_paper_id(entry.name).value_or(static_cast<std::uint16_t>(256 + index));
    form.form_name = entry.name;
    form.width_tenths_mm = width;
    form.height_tenths_mm = height;
    forms.push_back(std::move(form));
  }
  return forms;
}

// Reverses paper_forms_of's numbering with the same index and limit, so 259 finds index 3. For
// duplicate standard names the first entry wins.
std::optional<SpoolerMedia> media_of_paper(const std::vector<SpoolerMedia>& media, std::uint16_t paper_id) {
  for (std::size_t index = 0; index < media.size() && index < kCatalogMediaLimit; ++index) {
    if (media[index].width <= 0 || media[index].length <= 0) continue;
    auto standard = standard_paper_id(media[index].name);
    if (standard ? *standard == paper_id : 256 + index == paper_id) return media[index];
  }
  return std::nullopt;
}

// With no deadline, nothing is measured; forms only get widths already cached.
Result<std::vector<PrinterQueueV1>, AgentError> read_printer_catalog(const PrinterCatalogSources& sources) {
  return build_catalog(sources, std::nullopt);
}

Result<std::vector<PrinterQueueV1>, AgentError> read_printer_catalog(const PrinterCatalogSources& sources,
                                                                      std::chrono::steady_clock::time_point deadline) {
  return build_catalog(sources, deadline);
}

void clear_printable_width_cache() {
  PrintableWidthCache& cache = width_cache();
  std::lock_guard guard(cache.lock);
  cache.widths.clear();
}

}  // namespace brenvia::windows
