#include "platform/free_memory.h"

#include <cstdlib>  // defines __GLIBC__ on the GNU C library

#if defined(__GLIBC__)
#include <malloc.h>

void return_free_memory() {
    // 0: keep no padding at the top of the main heap; every arena's free pages are released too.
    malloc_trim(0);
}
#else
void return_free_memory() {}
#endif
