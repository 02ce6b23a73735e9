#include "agent-instance/environment_identity.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "agent-core/build_config.hpp"
#include "agent-json/tree.hpp"

namespace brenvia::instance {

namespace {

// The table is a build constant: a build whose table does not read is broken, and nothing of the
// identity can be trusted, so the program stops here.
[[noreturn]] void broken_table() {
  std::fputs("identity table\n", stderr);
  std::abort();
}

struct ParsedTable {
  std::array<EnvironmentIdentity, kEnvironmentNames.size()> rows;
};

ParsedTable parse_table() {
  // Parsed into the sorted object form: members in ascending byte order at every level.
  auto tree = json::parse_tree_l(identity_table_text());
  if (!tree) broken_table();
  ParsedTable table;
  for (std::size_t i = 0; i < kEnvironmentNames.size(); ++i) {
    const json::CanonicalTree* row = tree->find(kEnvironmentNames[i]);
    if (row == nullptr) broken_table();
    auto identity = json::from_tree<EnvironmentIdentity>(*row);
    if (!identity) broken_table();
    table.rows[i] = std::move(identity).value();
  }
  return table;
}

const ParsedTable& table() {
  static const ParsedTable parsed = parse_table();
  return parsed;
}

std::optional<std::size_t> environment_index(std::string_view environment) {
  const auto it = std::find(kEnvironmentNames.begin(), kEnvironmentNames.end(), environment);
  if (it == kEnvironmentNames.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kEnvironmentNames.begin());
}

json::Record<EnvironmentIdentity> make_identity_record() {
  // Declared in byte order of the names so that the writer's declaration order is the sorted order.
  auto fields = kIdentityFields;
  std::sort(fields.begin(), fields.end(), [](const IdentityField& a, const IdentityField& b) { return a.name < b.name; });
  json::Record<EnvironmentIdentity> record("EnvironmentIdentity", json::UnknownKeys::refuse);
  for (const auto& field : fields) record.field(field.name, field.member);
  return record;
}

}  // namespace

std::optional<EnvironmentIdentity> identity_for_environment(std::string_view environment) {
  const auto index = environment_index(environment);
  if (!index) return std::nullopt;
  return table().rows[*index];
}

const EnvironmentIdentity& build_identity() {
  static const std::size_t index = [] {
    const auto found = environment_index(build::kEnvironment);
    // CMake admits only the three environments; anything else is a broken build.
    if (!found) broken_table();
    return *found;
  }();
  return table().rows[index];
}

const json::Record<EnvironmentIdentity>& json_codec(json::Tag<EnvironmentIdentity>) {
  static const json::Record<EnvironmentIdentity> record = make_identity_record();
  return record;
}

}  // namespace brenvia::instance
