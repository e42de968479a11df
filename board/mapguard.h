// Access to a shared mapping of a file that someone else may cut at any
// moment. A load or store past the file's current end raises SIGBUS; inside
// a guarded call that signal ends the call with a false result instead of
// killing the tool, so the caller can raise an error of its own.
#pragma once

#include <cstddef>

namespace tier {

// Runs fn(arg) with SIGBUS caught. True when it ran to its end; false when it
// touched a page of a mapping the file no longer backs (fn was cut short,
// whatever it stored before the fault stays stored). Not reentrant: fn must
// not itself call run_guarded. A SIGBUS outside a guarded call keeps its
// default action.
bool run_guarded(void (*fn)(void*), void* arg);

// Copies size bytes from src to dst, either of which may lie in a shared
// mapping; false when the copy faulted (see run_guarded).
bool copy_guarded(void* dst, const void* src, size_t size);

}  // namespace tier
