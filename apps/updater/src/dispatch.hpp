// The entry of vornrefit: exactly one mode per start, chosen by the command line, matched byte for byte.
#pragma once

#include <span>
#include <string_view>

namespace brenvia::updater {

// The process exit code of the one mode the arguments (after the program's name) name.
int dispatch_updater_arguments(std::span<const std::string_view> args);

}  // namespace brenvia::updater
