// Everything of the JSON core in one include.
#pragma once

#include "agent-json/canonical.hpp"
#include "agent-json/codec.hpp"
#include "agent-json/error.hpp"
#include "agent-json/reader.hpp"
#include "agent-json/record.hpp"
#include "agent-json/tree.hpp"
#include "agent-json/union.hpp"
#include "agent-json/writer.hpp"
