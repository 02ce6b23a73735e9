/*
 * Reads and writes the JSON form of the installation records. A SavedRegistryValue is accepted in
 * two forms: a bare string for the variants without text, or a one-key object for any variant.
 * Writing always uses the shorter form, which reads back to the same value. The ServiceRecord and
 * RegistrationRecord codecs are built once on first use and then shared by every caller.
 */
#include "agent-windows/installation_records.hpp"

#include <array>
#include <string_view>

namespace brenvia::windows {

namespace {
// The variant names listed as expected in unknown-variant errors, in this order.
constexpr std::array<std::string_view, 3> kSavedTexts = {"Unavailable", "Absent", "Present"};
}

Result<void, json::Error> SavedRegistryValueCodec::read(json::Source& src, SavedRegistryValue& out) const {
  auto type = src.peek();
  if (!type) return fail(std::move(type).error());
  // "Absent" becomes SavedAbsent and "Unavailable" becomes SavedUnavailable; any other string
  // fails.
  if (*type == json::ValueType::string) {
    auto text = src.read_string_view();
    if (!text) return fail(std::move(text).error());
    if (*text == "Unavailable") {
      out = SavedUnavailable{};
    } else if (*text == "Absent") {
      out = SavedAbsent{};
    } else if (*text == "Present") {
      // A present value must carry its text.
      return fail(src.at_here(json::Error::invalid_type("unit variant", "newtype variant")));
    } else {
      return fail(src.at_here(json::Error::unknown_variant(std::string(*text), {kSavedTexts.begin(), kSavedTexts.end()})));
    }
    return {};
  }
  if (*type != json::ValueType::object) {
    return fail(src.at_here(json::Error::invalid_type("value", "enum SavedRegistryValue")));
  }
  // Object form: exactly one key naming the variant, e.g. {"Present": "text"} or {"Absent": null}.
  if (auto begun = src.begin_object(); !begun) return begun;
  std::string_view key;
  auto has_key = src.next_key(key);
  if (!has_key) return fail(std::move(has_key).error());
  // {} fails here, before any value is read.
  if (!*has_key) return fail(src.at_here(json::Error::invalid_value("empty map", "map with a single key")));
  if (key == "Present") {
    std::string text;
    // Present's value must be a string; null or a number fails through read_string.
    if (auto read = src.read_string(text); !read) return read;
    out = SavedPresent{std::move(text)};
  } else if (key == "Unavailable" || key == "Absent") {
    // The one-key form of a value without text, {"Absent": null}, as every enumeration of the file reads.
    const bool absent = key == "Absent";
    if (auto null = src.read_null(); !null) return null;
    out = absent ? SavedRegistryValue{SavedAbsent{}} : SavedRegistryValue{SavedUnavailable{}};
  } else {
    return fail(src.at_here(json::Error::unknown_variant(std::string(key), {kSavedTexts.begin(), kSavedTexts.end()})));
  }
  // A second key, as in {"Absent": null, "Present": "x"}, fails even though the first entry was
  // valid; out has already been assigned by then.
  auto more = src.next_key(key);
  if (!more) return fail(std::move(more).error());
  if (*more) return fail(src.at_here(json::Error::invalid_value("map with more keys", "map with a single key")));
  return {};
}

// Unit variants are written as bare strings and Present as {"Present": text}, the forms read
// accepts.
void SavedRegistryValueCodec::write(json::Writer& w, const SavedRegistryValue& value) const {
  if (std::holds_alternative<SavedUnavailable>(value)) return w.write_string("Unavailable");
  if (std::holds_alternative<SavedAbsent>(value)) return w.write_string("Absent");
  w.begin_object();
  w.key("Present");
  w.write_string(std::get<SavedPresent>(value).text);
  w.end_object();
}

const json::Record<ServiceRecord>& json_codec(json::Tag<ServiceRecord>) {
  // Keys not listed here are skipped when reading, so records with extra keys still load.
  static const json::Record<ServiceRecord> codec =
      json::Record<ServiceRecord>("ServiceRecord", json::UnknownKeys::skip)
          .field("binary_path", &ServiceRecord::binary_path)
          .field("display_name", &ServiceRecord::display_name)
          .field("start_type", &ServiceRecord::start_type)
          .field("dacl_sddl", &ServiceRecord::dacl_sddl);
  return codec;
}

const json::Record<RegistrationRecord>& json_codec(json::Tag<RegistrationRecord>) {
  static const json::Record<RegistrationRecord> codec =
      json::Record<RegistrationRecord>("RegistrationRecord", json::UnknownKeys::skip)
          .field("user_sid", &RegistrationRecord::user_sid, json::Presence::optional)
          .field("run_value", &RegistrationRecord::run_value, json::Presence::required, SavedRegistryValueCodec{})
          .field("startup_user_sid", &RegistrationRecord::startup_user_sid, json::Presence::required,
                 SavedRegistryValueCodec{});
  return codec;
}

}  // namespace brenvia::windows
