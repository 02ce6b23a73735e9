/*
 * Reads and writes an ERP source preview with unknown keys skipped, keeping each row as a JSON
 * object tree through the object codec rather than as a typed record.
 */
#include "agent-protocol/erp_source_preview_records.hpp"

namespace brenvia {

const json::Record<ErpSourcePreviewV1>& json_codec(json::Tag<ErpSourcePreviewV1>) {
  using R = ErpSourcePreviewV1;
  static const json::Record<R> codec =
      json::Record<R>("ErpSourcePreviewV1", json::UnknownKeys::skip)
          .array_form()
          .field("sourceKey", &R::source_key)
          .field("columns", &R::columns)
          .field("rows", &R::rows, json::Presence::required, json::ListCodec<json::CanonicalTree, json::JsonObjectCodec>{})
          .field("truncated", &R::truncated);
  return codec;
}

}  // namespace brenvia
