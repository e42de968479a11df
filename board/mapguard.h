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

// For a mapping written by plain stores, too many to pay for a guarded call
// each: a store into a page of [start, start + size) that the file no longer
// backs puts a blank private page in its place (the store lands there and
// reaches no file) and counts a fault, so the store costs no more than a look
// at store_faults() before and after it. After a fault the mapping must be
// unmapped and made anew before it is written again. One range at a time; a
// null start ends the guard.
void guard_stores(void* start, size_t size);
// The faults counted in the range guarded so far.
unsigned long store_faults();

}  // namespace tier
