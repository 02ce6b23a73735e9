// Wiping what a secret left on the stack of code that has returned.
#pragma once

namespace brenvia {

// Overwrites the stack below the caller's frame, then clears the vector registers. Call it once the calls that
// handled a secret have returned. Code that copies bytes uses the vector registers, and the dynamic linker,
// binding a shared library's symbol on its first use, saves all of them in its frame; a library built without
// immediate binding (most of the system's) does that on any path, whatever the program itself was linked with.
// The stretch overwritten (kStackWipeBytes) is far deeper than such a path reaches; the registers are cleared so
// a binding after this call has no secret to save.
void wipe_stack_below_caller() noexcept;

inline constexpr unsigned kStackWipeBytes = 64 * 1024;

}  // namespace brenvia
