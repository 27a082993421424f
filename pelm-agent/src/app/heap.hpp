// How the session agent's heap gives memory back between sessions.
#pragma once

namespace pelm_agent::app {

// Sets the allocator up for a process whose sessions allocate and free
// frame-sized buffers on threads that come and go: call once, before the
// runtime's threads start.
void tune_heap_for_sessions();

// Hands what the allocator holds free back to the system (after a session);
// whether anything was returned.
bool release_freed_memory();

}  // namespace pelm_agent::app
