// The heap of a long-running service that spends most of its life waiting. glibc gives each thread that
// allocates its own arena, up to eight per core, and every arena keeps the pages that its thread freed: a
// dozen threads that each make a TLS exchange now and then would hold a dozen such reserves. These two calls
// bound that: few arenas, and the free pages given back once the busy start is over.
#pragma once

namespace brenvia::platform {

// At most two arenas for the whole process. Call first thing in main, before any thread starts.
void use_compact_heap() noexcept;

// Gives the free pages of every arena back to the system (what is still in use stays where it is).
void release_free_heap() noexcept;

}  // namespace brenvia::platform
