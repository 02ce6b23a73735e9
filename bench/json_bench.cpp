// Reading and writing a generated 1 MiB cloud reply and a 20 MiB base64 label reply with the project's
// JSON core, RapidJSON (DOM) and nlohmann-json, side by side.
//
//   build/<preset>/bin/json-bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "agent-json/json.hpp"

namespace bench {

namespace json = brenvia::json;

// ---- the records of the typed read ----------------------------------------------------------------
struct Parcel {
  std::string parcel_id;
  std::string waybill_no;
  std::uint32_t weight_grams = 0;
  double width_mm = 0;
  bool printed = false;
  std::vector<std::string> tags;
};
struct Shipment {
  std::string shipment_id;
  std::string recipient_name;
  std::string address;
  // Generated as 1700000000 plus rng() % 10000000, so every value lies between 1700000000 and
  // 1709999999.
  std::int64_t updated_at = 0;
  // The generator sets a note only on every third shipment (i % 3 == 0), so the reply has the
  // field both present and absent.
  std::optional<std::string> note;
  std::vector<Parcel> parcels;
};
// The generator never sets the cursor, so it stays empty in the generated reply.
struct ShipmentList {
  std::vector<Shipment> items;
  std::optional<std::string> cursor;
};
struct ListReply {
  bool success = false;
  std::int32_t code = 0;
  std::string message;
  ShipmentList data;
};
// The only record read with UnknownKeys::refuse; every other codec here skips unknown keys.
struct Label {
  std::string pdf_base64;
  std::string sha256;
};
struct LabelReply {
  bool success = false;
  std::int32_t code = 0;
  std::string message;
  Label data;
};

// Each codec is a function-local static, built on the first call and returned by reference from
// then on. Tags is the only Parcel field given a Presence; the others take the default of field().
const json::Record<Parcel>& json_codec(json::Tag<Parcel>) {
  static const json::Record<Parcel> codec = json::Record<Parcel>("Parcel", json::UnknownKeys::skip)
                                               .field("parcelId", &Parcel::parcel_id)
                                               .field("waybillNo", &Parcel::waybill_no)
                                               .field("weightGrams", &Parcel::weight_grams)
                                               .field("widthMm", &Parcel::width_mm)
                                               .field("printed", &Parcel::printed)
                                               .field("tags", &Parcel::tags, json::Presence::defaulted);
  return codec;
}
// Note is declared Presence::optional to match the std::optional member that the generator leaves
// empty on two shipments in three.
const json::Record<Shipment>& json_codec(json::Tag<Shipment>) {
  static const json::Record<Shipment> codec = json::Record<Shipment>("Shipment", json::UnknownKeys::skip)
                                                 .field("shipmentId", &Shipment::shipment_id)
                                                 .field("recipientName", &Shipment::recipient_name)
                                                 .field("address", &Shipment::address)
                                                 .field("updatedAt", &Shipment::updated_at)
                                                 .field("note", &Shipment::note, json::Presence::optional)
                                                 .field("parcels", &Shipment::parcels);
  return codec;
}
const json::Record<ShipmentList>& json_codec(json::Tag<ShipmentList>) {
  static const json::Record<ShipmentList> codec =
      json::Record<ShipmentList>("ShipmentList", json::UnknownKeys::skip)
          .field("items", &ShipmentList::items)
          .field("cursor", &ShipmentList::cursor, json::Presence::optional);
  return codec;
}
// ListReply and LabelReply both use the record name "ApiResponse", because the two replies share
// one envelope of success, code, message and data.
const json::Record<ListReply>& json_codec(json::Tag<ListReply>) {
  static const json::Record<ListReply> codec = json::Record<ListReply>("ApiResponse", json::UnknownKeys::skip)
                                                  .field("success", &ListReply::success)
                                                  .field("code", &ListReply::code)
                                                  .field("message", &ListReply::message)
                                                  .field("data", &ListReply::data);
  return codec;
}
// Refusing unknown keys costs only the check here, since the generated label has no other keys.
const json::Record<Label>& json_codec(json::Tag<Label>) {
  static const json::Record<Label> codec = json::Record<Label>("Label", json::UnknownKeys::refuse)
                                              .field("pdfBase64", &Label::pdf_base64)
                                              .field("sha256", &Label::sha256);
  return codec;
}
const json::Record<LabelReply>& json_codec(json::Tag<LabelReply>) {
  static const json::Record<LabelReply> codec = json::Record<LabelReply>("ApiResponse", json::UnknownKeys::skip)
                                                   .field("success", &LabelReply::success)
                                                   .field("code", &LabelReply::code)
                                                   .field("message", &LabelReply::message)
                                                   .field("data", &LabelReply::data);
  return codec;
}

// ---- generated inputs ---------------------------------------------------------------------------

// About 1 MiB: shipments with parcels, Chinese names, escapes, numbers of every kind.
const std::string& list_reply_text() {
  // Built once on first use; the fixed mt19937 seed makes the text identical from one run to the
  // next and across libraries.
  static const std::string text = [] {
    std::mt19937 rng(20240601);
    ListReply reply{true, 0, "ok", {}};
    // Two names are raw UTF-8 byte strings, one holds double quotes and one a backslash, so
    // readers and writers must handle multi-byte text and escapes.
    const char* const names[] = {"\xe5\xbc\xa0\xe4\xb8\x89", "\xe6\x9d\x8e\xe5\x9b\x9b", "Wang \"Wu\"", "O'Neil\\x"};
    std::size_t i = 0;
    std::string out;
    // Shipments are appended one at a time. Every 256th one, the whole reply is serialised and the
    // size checked, so the text is the first multiple of 256 shipments that reaches 1 MiB. The
    // repeated serialising is paid once, before any timing.
    while (true) {
      Shipment s;
      s.shipment_id = "SHP-" + std::to_string(100000 + i);
      s.recipient_name = names[i % 4];
      // The embedded newline forces an escape in every address.
      s.address = "\xe5\xb9\xbf\xe4\xb8\x9c\xe7\x9c\x81\xe6\xb7\xb1\xe5\x9c\xb3\xe5\xb8\x82 Road " + std::to_string(rng() % 1000) +
                  "\n/unit " + std::to_string(rng() % 50);
      s.updated_at = 1700000000 + static_cast<std::int64_t>(rng() % 10000000);
      if (i % 3 == 0) s.note = "fragile";
      // Three parcels per shipment, each with the same three tags, one of them UTF-8.
      for (int p = 0; p < 3; ++p) {
        Parcel parcel;
        parcel.parcel_id = s.shipment_id + "-" + std::to_string(p);
        parcel.waybill_no = "SF" + std::to_string(rng());
        parcel.weight_grams = rng() % 30000;
        parcel.width_mm = (rng() % 2000) / 10.0;
        parcel.printed = (rng() & 1) != 0;
        parcel.tags = {"a", "cold", "\xe6\x98\x93\xe7\xa2\x8e"};
        s.parcels.push_back(std::move(parcel));
      }
      reply.data.items.push_back(std::move(s));
      ++i;
      if (i % 256 == 0) {
        out = *json::to_json(reply);
        // 1u << 20 is 1048576 bytes; to_json's result is dereferenced without a check.
        if (out.size() >= (1u << 20)) break;
      }
    }
    return out;
  }();
  return text;
}

// About 20 MiB of base64 in one string.
const std::string& label_reply_text() {
  static const std::string text = [] {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::mt19937 rng(7);
    LabelReply reply{true, 0, "ok", {}};
    // 20u << 20 is 20971520 characters, each drawn as alphabet[rng() % 64] over the 64 base64
    // characters.
    reply.data.pdf_base64.resize(20u << 20);
    for (char& c : reply.data.pdf_base64) c = kAlphabet[rng() % 64];
    // Sixty-four characters, the length of a hex SHA-256, though the value is only 'a's.
    reply.data.sha256 = std::string(64, 'a');
    return *json::to_json(reply);
  }();
  return text;
}

// ---- reading --------------------------------------------------------------------------------------

template <class T>
void read_core_typed(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto r = json::from_json<T>(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Throughput is counted in input bytes: iterations times the text's size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_core_tree(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Parses into the core's own tree with no typed records, for comparison against RapidJSON's
    // DOM.
    auto r = json::parse_tree_k(text);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_rapidjson_dom(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // A fresh Document each iteration keeps the DOM's allocation inside the timed work.
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// What reading the same records through RapidJSON takes: the DOM, then the values copied out of it
// (with the type checks a reader needs, but without the wire rules' duplicate and unknown-key checks).
bool to_records(const rapidjson::Value& v, ListReply& out) {
  // Only the envelope's types are checked. The item and parcel members below are read with no type
  // checks, so the input must have the generator's shape.
  if (!v.IsObject() || !v.HasMember("success") || !v["success"].IsBool() || !v["code"].IsInt() ||
      !v["message"].IsString() || !v["data"].IsObject()) {
    return false;
  }
  out.success = v["success"].GetBool();
  out.code = v["code"].GetInt();
  out.message.assign(v["message"].GetString(), v["message"].GetStringLength());
  const auto& items = v["data"]["items"];
  if (!items.IsArray()) return false;
  // Clearing keeps the function's result the same whether or not `out` already held items.
  out.data.items.clear();
  for (const auto& item : items.GetArray()) {
    Shipment s;
    s.shipment_id.assign(item["shipmentId"].GetString(), item["shipmentId"].GetStringLength());
    s.recipient_name.assign(item["recipientName"].GetString(), item["recipientName"].GetStringLength());
    s.address.assign(item["address"].GetString(), item["address"].GetStringLength());
    s.updated_at = item["updatedAt"].GetInt64();
    // A note that is not a string leaves the optional empty, which matches how the core reads it.
    if (item["note"].IsString()) s.note.emplace(item["note"].GetString(), item["note"].GetStringLength());
    for (const auto& p : item["parcels"].GetArray()) {
      Parcel parcel;
      parcel.parcel_id.assign(p["parcelId"].GetString(), p["parcelId"].GetStringLength());
      parcel.waybill_no.assign(p["waybillNo"].GetString(), p["waybillNo"].GetStringLength());
      parcel.weight_grams = p["weightGrams"].GetUint();
      parcel.width_mm = p["widthMm"].GetDouble();
      parcel.printed = p["printed"].GetBool();
      for (const auto& t : p["tags"].GetArray()) parcel.tags.emplace_back(t.GetString(), t.GetStringLength());
      s.parcels.push_back(std::move(parcel));
    }
    out.data.items.push_back(std::move(s));
  }
  return true;
}

void read_rapidjson_to_records(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    ListReply reply;
    // A parse error and a shape that to_records rejects both report the same skip message.
    if (doc.HasParseError() || !to_records(doc, reply)) state.SkipWithError("rapidjson read failed");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void read_nlohmann(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // With no callback and exceptions off, invalid input returns a discarded value rather than
    // throwing; is_discarded tests for it.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded()) state.SkipWithError("nlohmann parse error");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// ---- writing --------------------------------------------------------------------------------------

template <class T>
void write_core(benchmark::State& state, const std::string& text) {
  // The value is read once, outside the timed loop, through the core reader; the result is
  // dereferenced unchecked. Only serialising is timed.
  const T value = *json::from_json<T>(text);
  std::size_t size = 0;
  for (auto _ : state) {
    auto out = json::to_json(value);
    // Throughput uses the written size, taken from the last iteration, which need not equal the
    // input text's size.
    size = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void write_rapidjson(benchmark::State& state, const std::string& text) {
  // The DOM is parsed once, untimed; each iteration writes into a new StringBuffer, so buffer
  // growth is part of the measured cost.
  rapidjson::Document doc;
  doc.Parse(text.data(), text.size());
  std::size_t size = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    doc.Accept(writer);
    size = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void write_nlohmann(benchmark::State& state, const std::string& text) {
  // Unlike read_nlohmann, this parse keeps exceptions on, so invalid input throws before any
  // timing starts.
  const auto doc = nlohmann::json::parse(text);
  std::size_t size = 0;
  for (auto _ : state) {
    auto out = doc.dump();
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Each wrapper binds one reader or writer to one generated input. The label has no DomToRecords
// variant, since to_records reads only the list reply.
void BM_Read1MiB_CoreTyped(benchmark::State& s) { read_core_typed<ListReply>(s, list_reply_text()); }
void BM_Read1MiB_CoreOrderedTree(benchmark::State& s) { read_core_tree(s, list_reply_text()); }
void BM_Read1MiB_RapidJsonDom(benchmark::State& s) { read_rapidjson_dom(s, list_reply_text()); }
void BM_Read1MiB_RapidJsonDomToRecords(benchmark::State& s) { read_rapidjson_to_records(s, list_reply_text()); }
void BM_Read1MiB_Nlohmann(benchmark::State& s) { read_nlohmann(s, list_reply_text()); }
void BM_Read20MiBLabel_CoreTyped(benchmark::State& s) { read_core_typed<LabelReply>(s, label_reply_text()); }
void BM_Read20MiBLabel_CoreOrderedTree(benchmark::State& s) { read_core_tree(s, label_reply_text()); }
void BM_Read20MiBLabel_RapidJsonDom(benchmark::State& s) { read_rapidjson_dom(s, label_reply_text()); }
void BM_Read20MiBLabel_Nlohmann(benchmark::State& s) { read_nlohmann(s, label_reply_text()); }
void BM_Write1MiB_Core(benchmark::State& s) { write_core<ListReply>(s, list_reply_text()); }
void BM_Write1MiB_RapidJson(benchmark::State& s) { write_rapidjson(s, list_reply_text()); }
void BM_Write1MiB_Nlohmann(benchmark::State& s) { write_nlohmann(s, list_reply_text()); }
void BM_Write20MiBLabel_Core(benchmark::State& s) { write_core<LabelReply>(s, label_reply_text()); }
void BM_Write20MiBLabel_RapidJson(benchmark::State& s) { write_rapidjson(s, label_reply_text()); }
void BM_Write20MiBLabel_Nlohmann(benchmark::State& s) { write_nlohmann(s, label_reply_text()); }

// All results are reported in milliseconds.
BENCHMARK(BM_Read1MiB_CoreTyped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read1MiB_CoreOrderedTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read1MiB_RapidJsonDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read1MiB_RapidJsonDomToRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read1MiB_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read20MiBLabel_CoreTyped)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read20MiBLabel_CoreOrderedTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read20MiBLabel_RapidJsonDom)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read20MiBLabel_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write1MiB_Core)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write1MiB_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write1MiB_Nlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write20MiBLabel_Core)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write20MiBLabel_RapidJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Write20MiBLabel_Nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace bench

int main(int argc, char** argv) {
  // glibc returns freed heap tops to the system and maps large blocks afresh depending on what the process
  // freed before, which would make each figure depend on the benchmarks run before it (page faults,
  // not JSON work). Fixed thresholds give every library the same steady-state allocator.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  // The trim threshold sits above the 64 MiB mmap threshold. The 20 MiB label buffers fall under
  // the mmap threshold, so they come from the heap and freed memory is kept between iterations.
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  benchmark::Initialize(&argc, argv);
  // Arguments that the benchmark library does not recognise end the run with status 1 before any
  // benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
