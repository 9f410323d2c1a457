/*
 * Backs each granted request with anonymous mmap pages and tallies the bytes outstanding.
 */
#include "scripted_pages.h"

#include "layer.h"

#include <sys/mman.h>

size_t pagesGranted = SIZE_MAX;
size_t pagesMapped = 0;

void* MapPages(size_t bytes)
{
    if (pagesGranted == 0) {
        return nullptr;
    }
    // Spent even if mmap then fails.
    --pagesGranted;
    void* pages = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        return nullptr;
    }
    pagesMapped += bytes;
    return pages;
}

void UnmapPages(void* pages, size_t bytes)
{
    munmap(pages, bytes);
    // `bytes` must equal the mapped size, or the total drifts.
    pagesMapped -= bytes;
}
