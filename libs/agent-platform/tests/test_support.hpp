// Temporary folders, environment overrides and forked children for the platform tests.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

#include "peers/env_override.hpp"
#include "peers/crash_child.hpp"
#include "peers/temp_folder.hpp"

namespace brenvia::platform::testing {

// A fresh folder under the temporary folder, removed with everything in it at the end.
using TempDir = test_peers::TempFolder;

using test_peers::EnvOverride;

// Forked children: the shared helpers.
using test_peers::fork_child;
using test_peers::kill_child;
using test_peers::Signal;
using test_peers::wait_child;

}  // namespace brenvia::platform::testing
