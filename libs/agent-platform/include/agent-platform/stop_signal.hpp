// Stands in for the service control handler's STOP control: SIGTERM. The signal handler itself only writes one
// byte to a pipe (async-signal-safe); a watcher thread reads it and runs the callback on a normal thread, where
// it may take locks and wake waiting threads, which a signal handler may not.
#pragma once

#include "agent-core/result.hpp"
#include "agent-platform/platform_error.hpp"

#include <functional>

namespace brenvia::platform {

// Installs the SIGTERM handler (the first call) and makes `on_stop` the callback run once for each SIGTERM
// received; a later call replaces the callback. Fails when the pipe, the handler or the watcher thread cannot
// be set up; nothing is installed then.
Result<void, PlatformError> watch_stop_signal(std::function<void()> on_stop);

}  // namespace brenvia::platform
