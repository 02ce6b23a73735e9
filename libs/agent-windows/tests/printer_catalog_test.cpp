// The printer catalogue: kind and availability rules, paper ids, the printable-width cache, and the whole
// catalogue of a private cupsd's queues.
#include "agent-windows/printer_catalog.hpp"

#include "cups_queues_test_support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace brenvia::windows {
namespace {

using platform::SpoolerMedia;
using platform::SpoolerQueueInfo;
using platform::SpoolerQueueState;

// Builds a spooler queue with only name, device URI and make-and-model set; state, flags and
// reasons keep their defaults.
SpoolerQueueInfo queue(std::string name, std::string uri, std::string driver = "Brenvia Label") {
  SpoolerQueueInfo info;
  info.name = std::move(name);
  info.device_uri = std::move(uri);
  info.make_and_model = std::move(driver);
  return info;
}

TEST(PrinterCatalogRulesTest, KindFromTheDeviceUriAndConnectedDevices) {
  const std::vector<ConnectedPrinter> devices = {
      {"USB\\VID_0A5F&PID_0164\\T1", "T1", "Brenvia", "Label"},
      {"USB\\VID_04B8&PID_0202\\LABEL01X", "LABEL01X", "Epsilon", "TM-T20"},
  };
  auto fax = queue("Front", "usb://Brenvia/Label?serial=T1");
  fax.fax = true;
  auto remote = queue("Shared", "usb://Brenvia/Label?serial=T1");
  remote.remote = true;
  // A fax flag, a virtual-looking name or driver, or a file, pdf or null URI makes a queue
  // virtual, even with an ipp URI. A remote flag or a socket, ipp (any case) or lpd URI makes it
  // network. A usb URI is physical only when its make and model match a connected device and any
  // non-empty serial matches one regardless of case; extra parameters do not matter.
  const std::pair<SpoolerQueueInfo, PrinterQueueKindV1> cases[] = {
      {fax, PrinterQueueKindV1::VIRTUAL},
      {queue("Microsoft Print to PDF", "usb://Brenvia/Label?serial=T1"), PrinterQueueKindV1::VIRTUAL},
      {queue("Front", "usb://Brenvia/Label?serial=T1", "Generic FAX driver"), PrinterQueueKindV1::VIRTUAL},
      {queue("OneNote (Desktop)", "ipp://host/printers/x"), PrinterQueueKindV1::VIRTUAL},
      {queue("Disk", "file:///tmp/out.prn"), PrinterQueueKindV1::VIRTUAL},
      {queue("Pdf", "cups-pdf:/"), PrinterQueueKindV1::VIRTUAL},
      {queue("Nul", "/dev/null"), PrinterQueueKindV1::VIRTUAL},
      {remote, PrinterQueueKindV1::NETWORK},
      {queue("Net1", "socket://192.0.2.1:9100"), PrinterQueueKindV1::NETWORK},
      {queue("Net2", "IPP://192.0.2.1/ipp/print"), PrinterQueueKindV1::NETWORK},
      {queue("Net3", "lpd://192.0.2.1/queue"), PrinterQueueKindV1::NETWORK},
      {queue("Label", "usb://Brenvia/Label?serial=T1"), PrinterQueueKindV1::PHYSICAL},
      {queue("Label", "usb://Brenvia/Label?serial=t1&interface=1"), PrinterQueueKindV1::PHYSICAL},
      {queue("Label", "usb://Brenvia/Label?serial=T2"), PrinterQueueKindV1::UNCONFIRMED},
      {queue("Label", "usb://Brenvia/Label?serial="), PrinterQueueKindV1::UNCONFIRMED},
      {queue("Label", "usb://Brenvia/Label"), PrinterQueueKindV1::PHYSICAL},
      {queue("Label", "usb://Brenvia%20Inc/Label"), PrinterQueueKindV1::UNCONFIRMED},
      {queue("Label", "usb://Other/Label"), PrinterQueueKindV1::UNCONFIRMED},
      // Other local back ends: the name rule against the device ids and make + product.
      {queue("Label-01", "serial:/dev/ttyS0"), PrinterQueueKindV1::PHYSICAL},
      {queue("tm t20", "parallel:/dev/lp0"), PrinterQueueKindV1::PHYSICAL},
      {queue("VID_0A5F", "parallel:/dev/lp0"), PrinterQueueKindV1::PHYSICAL},
      {queue("HP", "parallel:/dev/lp0"), PrinterQueueKindV1::UNCONFIRMED},
      {queue("Kitchen", "parallel:/dev/lp0"), PrinterQueueKindV1::UNCONFIRMED},
      {queue("Kitchen", ""), PrinterQueueKindV1::UNCONFIRMED},
  };
  for (const auto& [info, kind] : cases) {
    EXPECT_EQ(classify_printer_queue(info, devices), kind) << info.name << " " << info.device_uri;
  }
  // With no connected devices, even a matching usb queue stays unconfirmed.
  EXPECT_EQ(classify_printer_queue(queue("Label", "usb://Brenvia/Label?serial=T1"), {}),
            PrinterQueueKindV1::UNCONFIRMED);
}

TEST(PrinterCatalogRulesTest, AvailabilityFromStateAndReasons) {
  struct Case {
    const char* name;
    SpoolerQueueState state;
    bool accepting;
    std::vector<std::string> reasons;
    bool remote;
    PrinterAvailabilityV1 expected;
  };
  // A queue not accepting jobs is offline even when stopped, and a stopped one is paused whatever
  // its reasons. Otherwise an offline-report reason means offline, while media-empty (though a
  // warning), media-jam, door-open or any -error reason means error. Another warning leaves the
  // queue available, and an otherwise healthy remote queue is unconfirmed.
  const Case cases[] = {
      {"idle", SpoolerQueueState::idle, true, {}, false, PrinterAvailabilityV1::AVAILABLE},
      {"printing", SpoolerQueueState::processing, true, {}, false, PrinterAvailabilityV1::AVAILABLE},
      {"rejecting", SpoolerQueueState::idle, false, {}, false, PrinterAvailabilityV1::OFFLINE},
      {"offline report", SpoolerQueueState::idle, true, {"offline-report"}, false, PrinterAvailabilityV1::OFFLINE},
      {"stopped", SpoolerQueueState::stopped, true, {"paused"}, false, PrinterAvailabilityV1::PAUSED},
      {"stopped and rejecting", SpoolerQueueState::stopped, false, {"paused"}, false, PrinterAvailabilityV1::OFFLINE},
      {"stopped with an error", SpoolerQueueState::stopped, true, {"media-jam-error"}, false,
       PrinterAvailabilityV1::PAUSED},
      {"media empty", SpoolerQueueState::idle, true, {"media-empty-warning"}, false, PrinterAvailabilityV1::ERROR},
      {"media jam", SpoolerQueueState::idle, true, {"media-jam"}, false, PrinterAvailabilityV1::ERROR},
      {"door open", SpoolerQueueState::idle, true, {"door-open-report"}, false, PrinterAvailabilityV1::ERROR},
      {"any error", SpoolerQueueState::idle, true, {"toner-empty-error"}, false, PrinterAvailabilityV1::ERROR},
      {"a warning only", SpoolerQueueState::idle, true, {"toner-low-warning"}, false,
       PrinterAvailabilityV1::AVAILABLE},
      {"remote", SpoolerQueueState::idle, true, {}, true, PrinterAvailabilityV1::UNCONFIRMED},
  };
  for (const Case& c : cases) {
    SpoolerQueueInfo info = queue("Q", "usb://Brenvia/Label");
    info.state = c.state;
    info.accepting_jobs = c.accepting;
    info.state_reasons = c.reasons;
    info.remote = c.remote;
    EXPECT_EQ(printer_availability(info), c.expected) << c.name;
  }
}

TEST(PrinterCatalogRulesTest, PaperIdsAndFormSizes) {
  // Media sizes are in hundredths of a millimetre and forms in tenths, so 21000 becomes 2100.
  // Standard names take their standard id (A4 9, letter 1); others take 256 plus their list
  // position. So the custom form at index 1 is 257 and the 4x6 card at index 4 is 260, while the
  // size-less entry at index 2 is dropped but still uses up 258.
  const std::vector<SpoolerMedia> media = {
      {"iso_a4_210x297mm", 21000, 29700},
      {"custom_76x130mm_76x130mm", 7600, 13000},
      {"broken", 0, 13000},
      {"na_letter_8.5x11in", 21590, 27940},
      {"na_index-4x6_4x6in", 10160, 15240},
  };
  const std::vector<PrinterPaperFormV1> expected = {
      {9, "iso_a4_210x297mm", 2100, 2970, std::nullopt},
      {257, "custom_76x130mm_76x130mm", 760, 1300, std::nullopt},
      {1, "na_letter_8.5x11in", 2159, 2794, std::nullopt},
      {260, "na_index-4x6_4x6in", 1016, 1524, std::nullopt},
  };
  EXPECT_EQ(paper_forms_of(media), expected);
  EXPECT_EQ(media_of_paper(media, 9)->name, "iso_a4_210x297mm");
  EXPECT_EQ(media_of_paper(media, 260)->name, "na_index-4x6_4x6in");
  EXPECT_EQ(media_of_paper(media, 258), std::nullopt);  // the entry without a size
  EXPECT_EQ(media_of_paper(media, 256), std::nullopt);  // A4 answers to 9 only
  // standard_paper_id needs the full name with its size suffix; the bare iso_a4 is unknown.
  EXPECT_EQ(standard_paper_id("iso_a6_105x148mm"), std::uint16_t{70});
  EXPECT_EQ(standard_paper_id("iso_a4"), std::nullopt);
}

TEST(PrinterCatalogRulesTest, PixelsToTenthsOfAMillimetre) {
  // Width is pixels × 254 / dpi rounded to nearest: 608 × 254 / 203 = 760.75 gives 761, and 812
  // pixels at 203 dpi is exactly 1016. Zero or negative input gives 0, and an overflowing result
  // saturates at the 32-bit maximum.
  EXPECT_EQ(pixels_to_tenths_mm(608, 203), 761u);
  EXPECT_EQ(pixels_to_tenths_mm(812, 203), 1016u);
  EXPECT_EQ(pixels_to_tenths_mm(1, 508), 1u);  // 0.5 rounds away from zero
  EXPECT_EQ(pixels_to_tenths_mm(0, 203), 0u);
  EXPECT_EQ(pixels_to_tenths_mm(100, 0), 0u);
  EXPECT_EQ(pixels_to_tenths_mm(-5, 203), 0u);
  EXPECT_EQ(pixels_to_tenths_mm(std::int64_t{1} << 40, 1), 4294967295u);
}

// Scripted sources: queues with media, a clock the test moves, and a count of media reads per queue.
struct ScriptedSources {
  // Each queue's media list is answered by the media source; a queue missing here fails that read.
  std::vector<SpoolerQueueInfo> queues;
  std::map<std::string, std::vector<SpoolerMedia>> media;
  std::map<std::string, int> media_reads;
  std::chrono::steady_clock::time_point now{};
  std::chrono::milliseconds tick{0};  // added to the clock at every media read

  // The lambdas capture this, so the ScriptedSources must outlive the returned sources, and
  // changes to queues, media or tick made after this call still reach later reads.
  PrinterCatalogSources sources() {
    PrinterCatalogSources s;
    // One connected device whose serial T1 matches the scripted queues' URIs.
    s.usb_devices = [] {
      return Result<std::vector<platform::UsbPrinterDevice>, platform::PlatformError>(
          std::vector<platform::UsbPrinterDevice>{{"0a5f", "0164", "T1", "Brenvia", "Label"}});
    };
    // The size argument is ignored; every call returns the current queue list.
    s.queues = [this](std::size_t) {
      return Result<std::vector<SpoolerQueueInfo>, platform::PlatformError>(queues);
    };
    // Every call counts a read for its queue and advances the clock by tick before answering, so a
    // deadline can be crossed read by read. An unknown queue fails with ENOENT, and every known
    // queue reports one 203 × 203 dpi resolution.
    s.media = [this](std::string_view name) -> Result<platform::SpoolerQueueMedia, platform::PlatformError> {
      ++media_reads[std::string(name)];
      now += tick;
      auto found = media.find(std::string(name));
      if (found == media.end()) return fail(platform::PlatformError{ENOENT, "no such queue"});
      platform::SpoolerQueueMedia answer;
      answer.media = found->second;
      answer.media_total = found->second.size();
      answer.resolutions = {{203, 203}};
      answer.resolution_total = 1;
      return answer;
    };
    s.now = [this] { return now; };
    return s;
  }
};

TEST(PrinterCatalogCacheTest, RefreshMeasuresEachFormOnceSmallestFirstAndReadsOnlyFromTheCache) {
  clear_printable_width_cache();
  ScriptedSources scripted;
  scripted.queues = {queue("b", "usb://Brenvia/Label?serial=T1"), queue("A", "usb://Brenvia/Label?serial=T1")};
  // Queue b lists A4 with 4 mm margins (400 hundredths) on each side and a 76 mm form without
  // margins.
  scripted.media["b"] = {{"iso_a4_210x297mm", 21000, 29700, 400, 400, 0, 0}, {"small", 7600, 13000, 0, 0, 0, 0}};
  // Queue A lists a 400 mm form and a 76 mm label with 1 mm margins.
  scripted.media["A"] = {{"big", 40000, 50000}, {"label", 7600, 13000, 100, 100, 0, 0}};
  auto sources = scripted.sources();

  // A plain read measures nothing: one media read per queue, no widths.
  auto plain = read_printer_catalog(sources);
  ASSERT_TRUE(plain) << plain.error().message.value_or("");
  ASSERT_EQ(plain->size(), 2u);
  EXPECT_EQ((*plain)[0].queue_name, "A");  // byte order: upper case first
  EXPECT_EQ((*plain)[1].queue_name, "b");
  EXPECT_EQ((*plain)[1].paper_forms[0].printable_width_tenths_mm, std::nullopt);
  EXPECT_EQ(scripted.media_reads["b"], 1);

  // A deadline an hour ahead leaves time to measure every measurable form.
  auto refreshed = read_printer_catalog(sources, scripted.now + std::chrono::hours(1));
  ASSERT_TRUE(refreshed);
  // A4 less 4 mm a side; the 76 mm form has no margins; "big" (over 300 mm) is never measured.
  EXPECT_EQ((*refreshed)[1].paper_forms[0].printable_width_tenths_mm, std::optional<std::uint32_t>{2020});
  EXPECT_EQ((*refreshed)[1].paper_forms[1].printable_width_tenths_mm, std::optional<std::uint32_t>{760});
  EXPECT_EQ((*refreshed)[0].paper_forms[0].printable_width_tenths_mm, std::nullopt);
  // The label is 760 − 2 × 10 = 740 tenths wide once its 1 mm margins are taken off.
  EXPECT_EQ((*refreshed)[0].paper_forms[1].printable_width_tenths_mm, std::optional<std::uint32_t>{740});
  // Each queue gets the plain read, this catalogue read and one read per measured form. b measures
  // two forms and A only its label, giving 4 and 3.
  EXPECT_EQ(scripted.media_reads["b"], 1 + 1 + 2);
  EXPECT_EQ(scripted.media_reads["A"], 1 + 1 + 1);

  // A form whose measuring fails is remembered too: its queue loses the form's media on the next reads.
  scripted.media["A"][1].width = 9000;
  // Clearing the cache forces measuring again, now with A's label 90 mm wide.
  clear_printable_width_cache();
  ASSERT_TRUE(read_printer_catalog(sources, scripted.now + std::chrono::hours(1)));
  const int reads_before = scripted.media_reads["A"];
  // This refresh finds every form in the cache, the failed one included.
  auto again = read_printer_catalog(sources, scripted.now + std::chrono::hours(1));
  ASSERT_TRUE(again);
  EXPECT_EQ(scripted.media_reads["A"], reads_before + 1);  // the catalogue's own read, no measuring
  // b adds up to 8: the first 4 reads, then 1 + 2 for the refresh after clearing, then 1 for this
  // read.
  EXPECT_EQ(scripted.media_reads["b"], 1 + 1 + 2 + 1 + 2 + 1);

  // Plain reads take the cached widths.
  auto cached = read_printer_catalog(sources);
  ASSERT_TRUE(cached);
  EXPECT_EQ((*cached)[1].paper_forms[0].printable_width_tenths_mm, std::optional<std::uint32_t>{2020});
}

TEST(PrinterCatalogCacheTest, MeasuringStopsAtTheDeadlineForEveryLaterQueue) {
  clear_printable_width_cache();
  ScriptedSources scripted;
  scripted.queues = {queue("A", "usb://Brenvia/Label?serial=T1"), queue("B", "usb://Brenvia/Label?serial=T1")};
  scripted.media["A"] = {{"one", 7600, 13000}, {"two", 10000, 15000}};
  scripted.media["B"] = {{"three", 5000, 5000}};
  // Each media read moves the clock a second; the deadline is 1.5 s away.
  scripted.tick = std::chrono::seconds(1);
  auto sources = scripted.sources();
  // Each read moves the clock a second: A's catalogue read (1 s), the first measure (2 s), then the deadline.
  auto built = read_printer_catalog(sources, scripted.now + std::chrono::milliseconds(1500));
  ASSERT_TRUE(built);
  // A's first form (76 mm, no margins) is measured at 760. Its second form and all of B's stay
  // unmeasured, and B gets only its catalogue read.
  EXPECT_EQ((*built)[0].paper_forms[0].printable_width_tenths_mm, std::optional<std::uint32_t>{760});
  EXPECT_EQ((*built)[0].paper_forms[1].printable_width_tenths_mm, std::nullopt);
  EXPECT_EQ((*built)[1].paper_forms[0].printable_width_tenths_mm, std::nullopt);
  EXPECT_EQ(scripted.media_reads["B"], 1);
}

TEST(PrinterCatalogCacheTest, TooManyMediaOrResolutionsGiveNeither) {
  clear_printable_width_cache();
  ScriptedSources scripted;
  scripted.queues = {queue("A", "usb://Brenvia/Label?serial=T1")};
  // With 129 media entries the queue is listed with neither forms nor resolutions, rather than
  // with a truncated list.
  for (int i = 0; i < 129; ++i) scripted.media["A"].push_back({"m" + std::to_string(i), 7600, 13000});
  auto sources = scripted.sources();
  auto built = read_printer_catalog(sources);
  ASSERT_TRUE(built);
  EXPECT_TRUE((*built)[0].paper_forms.empty());
  EXPECT_TRUE((*built)[0].resolutions.empty());
}

TEST(PrinterCatalogCacheTest, EnumerationFailuresAreTheCatalogueFailureTexts) {
  ScriptedSources scripted;
  auto sources = scripted.sources();
  sources.queues = [](std::size_t) -> Result<std::vector<SpoolerQueueInfo>, platform::PlatformError> {
    return fail(platform::PlatformError{ECONNREFUSED, "connect"});
  };
  auto built = read_printer_catalog(sources);
  ASSERT_FALSE(built);
  // The failure's errno appears in the message as the Win32 number shown, under
  // PRINTER_UNAVAILABLE.
  EXPECT_EQ(built.error(),
            AgentError::with_message(AgentErrorCode::PRINTER_UNAVAILABLE, "读取 Windows 打印机目录失败（Win32 2）。"));
  // With both sources failing, the connected-device failure is the one reported.
  sources.usb_devices = []() -> Result<std::vector<platform::UsbPrinterDevice>, platform::PlatformError> {
    return fail(platform::PlatformError{EACCES, "open"});
  };
  EXPECT_EQ(read_printer_catalog(sources).error(),
            AgentError::with_message(AgentErrorCode::PRINTER_UNAVAILABLE, "读取已连接打印设备失败（Win32 5）。"));
}

// ---- the private cupsd ----

const PrinterQueueV1* find(const std::vector<PrinterQueueV1>& catalog, std::string_view name) {
  // Linear search by exact queue name, giving nullptr when absent, which the callers assert
  // against.
  for (const auto& entry : catalog) {
    if (entry.queue_name == name) return &entry;
  }
  return nullptr;
}

TEST(PrinterCatalogCupsTest, CataloguesEveryTestQueue) {
  ASSERT_NE(testing::shared_cups(), nullptr);
  clear_printable_width_cache();
  // Reads the catalogue from the shared private cupsd, with the device tree from
  // sysfs_with_label_printer.
  auto catalog = read_printer_catalog(default_catalog_sources(testing::sysfs_with_label_printer()));
  ASSERT_TRUE(catalog) << catalog.error().message.value_or("");

  struct Expected {
    const char* name;
    PrinterQueueKindV1 kind;
    PrinterAvailabilityV1 availability;
  };
  const Expected expected[] = {
      {"FileQ", PrinterQueueKindV1::VIRTUAL, PrinterAvailabilityV1::AVAILABLE},
      {"Held", PrinterQueueKindV1::PHYSICAL, PrinterAvailabilityV1::AVAILABLE},
      {"Label76", PrinterQueueKindV1::PHYSICAL, PrinterAvailabilityV1::AVAILABLE},
      {"NetQ", PrinterQueueKindV1::NETWORK, PrinterAvailabilityV1::AVAILABLE},
      {"NoSerial", PrinterQueueKindV1::PHYSICAL, PrinterAvailabilityV1::AVAILABLE},
      {"Offline", PrinterQueueKindV1::PHYSICAL, PrinterAvailabilityV1::OFFLINE},
      {"Office", PrinterQueueKindV1::PHYSICAL, PrinterAvailabilityV1::AVAILABLE},
      {"Paused", PrinterQueueKindV1::PHYSICAL, PrinterAvailabilityV1::PAUSED},
  };
  for (const Expected& e : expected) {
    const PrinterQueueV1* entry = find(*catalog, e.name);
    ASSERT_NE(entry, nullptr) << e.name;
    EXPECT_EQ(entry->kind, e.kind) << e.name;
    EXPECT_EQ(entry->availability, e.availability) << e.name;
    // Only physical queues get forms and resolutions.
    if (e.kind != PrinterQueueKindV1::PHYSICAL) {
      EXPECT_TRUE(entry->paper_forms.empty()) << e.name;
      EXPECT_TRUE(entry->resolutions.empty()) << e.name;
    }
  }
  // Strictly ascending names: sorted and free of duplicates.
  for (std::size_t i = 1; i < catalog->size(); ++i) {
    EXPECT_LT((*catalog)[i - 1].queue_name, (*catalog)[i].queue_name);
  }

  const PrinterQueueV1* label = find(*catalog, "Label76");
  ASSERT_NE(label, nullptr);
  // Both Label76 forms have non-standard names, so they take 256 and 257 from their positions.
  ASSERT_EQ(label->paper_forms.size(), 2u);
  EXPECT_EQ(label->paper_forms[0].paper_id, 256);
  EXPECT_EQ(label->paper_forms[0].width_tenths_mm, 760u);
  EXPECT_EQ(label->paper_forms[0].height_tenths_mm, 1300u);
  EXPECT_EQ(label->paper_forms[1].paper_id, 257);
  EXPECT_EQ(label->paper_forms[1].width_tenths_mm, 1000u);
  EXPECT_EQ(label->paper_forms[1].height_tenths_mm, 1500u);
  // A plain read measures nothing.
  EXPECT_EQ(label->paper_forms[0].printable_width_tenths_mm, std::nullopt);
  EXPECT_EQ(label->resolutions, (std::vector<PrinterResolutionV1>{{203, 203}, {300, 300}}));

  const PrinterQueueV1* office = find(*catalog, "Office");
  ASSERT_NE(office, nullptr);
  ASSERT_EQ(office->paper_forms.size(), 2u);
  EXPECT_EQ(office->paper_forms[0].paper_id, 9);
  EXPECT_EQ(office->paper_forms[0].form_name, "iso_a4_210x297mm");
  EXPECT_EQ(office->paper_forms[1].paper_id, 257);
  EXPECT_EQ(office->resolutions, (std::vector<PrinterResolutionV1>{{203, 203}}));

  // With the budget the forms are measured: A4 less its 4 mm margins.
  auto refreshed = read_printer_catalog(default_catalog_sources(testing::sysfs_with_label_printer()),
                                        std::chrono::steady_clock::now() + kCatalogMeasureBudget);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(find(*refreshed, "Office")->paper_forms[0].printable_width_tenths_mm, std::optional<std::uint32_t>{2020});
  EXPECT_EQ(find(*refreshed, "Label76")->paper_forms[1].printable_width_tenths_mm, std::optional<std::uint32_t>{1000});
}

TEST(PrinterCatalogCupsTest, UsbQueuesWithoutTheConnectedDeviceAreUnconfirmed) {
  ASSERT_NE(testing::shared_cups(), nullptr);
  auto catalog = read_printer_catalog(default_catalog_sources(testing::sysfs_without_devices()));
  ASSERT_TRUE(catalog) << catalog.error().message.value_or("");
  // Without connected devices, every queue but the file and network ones is unconfirmed and so has
  // no forms.
  for (const auto& entry : *catalog) {
    if (entry.queue_name == "FileQ" || entry.queue_name == "NetQ") continue;
    EXPECT_EQ(entry.kind, PrinterQueueKindV1::UNCONFIRMED) << entry.queue_name;
    EXPECT_TRUE(entry.paper_forms.empty()) << entry.queue_name;
  }
}

}  // namespace
}  // namespace brenvia::windows
