// The shared peer that accepts connections and never answers (tests/peers), under the name these tests use.
#pragma once

#include "peers/silent_server.hpp"

namespace brenvia::sync::test {

using test_peers::SilentServer;

}  // namespace brenvia::sync::test
