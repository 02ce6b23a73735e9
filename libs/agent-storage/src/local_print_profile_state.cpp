/*
 * Maps LocalPrintProfileStateV1 to and from JSON text through one shared record codec, which both
 * the byte reader and serialize reach through the type's tag.
 */
#include "agent-storage/local_print_profile_state.hpp"

#include "agent-json/codec.hpp"

namespace brenvia {

const json::Record<LocalPrintProfileStateV1>& json_codec(json::Tag<LocalPrintProfileStateV1>) {
  using T = LocalPrintProfileStateV1;
  // Built once, on first use, and shared by every later call. It refuses unknown keys, has
  // array_form set, and lets any of the three fields be absent.
  static const json::Record<T> codec = json::Record<T>("LocalPrintProfileStateV1", json::UnknownKeys::refuse)
                                          .array_form()
                                          .field("appliedVersion", &T::applied_version, json::Presence::optional)
                                          .field("activeProfile", &T::active_profile, json::Presence::optional)
                                          .field("pendingRevision", &T::pending_revision, json::Presence::optional);
  return codec;
}

// Any parse or shape failure comes back as the json::Error rather than as a partial state.
Result<LocalPrintProfileStateV1, json::Error> LocalPrintProfileStateV1::from_json_bytes(std::string_view bytes) {
  return json::from_json<LocalPrintProfileStateV1>(bytes);
}

Result<std::string, json::Error> LocalPrintProfileStateV1::serialize() const { return json::to_json(*this); }

}  // namespace brenvia
