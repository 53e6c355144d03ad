// The process's heap as the system sees it.
#pragma once

namespace veltrosan {

// Gives the system back the heap memory that has been freed but is still held by the allocator,
// in the arenas of every thread, past ones included. Cheap; call it when a stage that freed much
// memory on many threads hands over to another.
void release_free_memory();

}  // namespace veltrosan
