// The desktop program's start: one instance per user, the main window and its channel, the status worker.
#pragma once

namespace brenvia::bridge {

// The process exit code: 0 when the program ran and ended, or when another instance was raised instead; 1
// after a fatal start error (shown in a message box).
int bridge_main(int argc, char** argv);

}  // namespace brenvia::bridge
