/*
 * Hands freed heap memory back to the system through glibc's malloc_trim(0).
 */
#include "core/memory.hpp"

#include <malloc.h>

namespace veltrosan {

void release_free_memory() { ::malloc_trim(0); }

}  // namespace veltrosan
