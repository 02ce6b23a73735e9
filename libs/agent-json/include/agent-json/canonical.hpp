// The canonical form used for content hashes: the text parsed as a free value (CanonicalTree, at most 127 open
// levels, every string checked), written compact with members in ascending unsigned byte order of their
// UTF-8 keys at every depth, a repeated key keeping its last value, numbers exactly as written.
#pragma once

#include <string>
#include <string_view>

#include "agent-core/result.hpp"
#include "agent-json/error.hpp"
#include "agent-json/tree.hpp"

namespace brenvia::json {

Result<std::string, Error> canonical_json(std::string_view text);
// The canonical text of a buffered value (repeated keys: the last wins).
Result<std::string, Error> canonical_json(const OrderedTree& tree);

}  // namespace brenvia::json
