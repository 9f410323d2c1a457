#include "layer.h"

#include <sys/mman.h>

// Anonymous pages come zeroed and are only backed once touched, so a table
// or a buffer mapped here costs what the run uses of it, and an address
// space that is capped says no here rather than by a fault later.
void* MapPages(size_t bytes)
{
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return pages == MAP_FAILED ? nullptr : pages;
}

void UnmapPages(void* pages, size_t bytes)
{
    munmap(pages, bytes);
}
