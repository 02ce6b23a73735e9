// The outcome of an ERP source preview: a few rows of one source as the organisation sees them in the cloud
// console. It travels as the command acknowledgement's "erpSourcePreview" and on the control pipe.
//
// Read: an object (other keys skipped, each of the four keys at most once, all required) or an array of the
// four values in order; "rows" holds objects whose values may be any JSON. Written: all four members in
// order, each row's members in byte order of their names ("columns" gives the display order).
#pragma once

#include <string>
#include <vector>

#include "agent-json/codec.hpp"
#include "agent-json/record.hpp"
#include "agent-json/tree.hpp"
#include "agent-protocol/command_payload_records.hpp"

namespace brenvia {

struct ErpSourcePreviewV1 {
  ErpSourceKeyV1 source_key = ErpSourceKeyV1::productInfo;
  std::vector<std::string> columns;
  std::vector<json::CanonicalTree> rows;  // each an object
  bool truncated = false;

  friend bool operator==(const ErpSourcePreviewV1&, const ErpSourcePreviewV1&) = default;
};

const json::Record<ErpSourcePreviewV1>& json_codec(json::Tag<ErpSourcePreviewV1>);

}  // namespace brenvia
