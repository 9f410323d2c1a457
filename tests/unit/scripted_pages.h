#ifndef QUINDAREL_SCRIPTED_PAGES_H
#define QUINDAREL_SCRIPTED_PAGES_H

// The layer's MapPages and UnmapPages for its tests, linked in place of
// memory.cpp: real pages, but refused once `pagesGranted` mappings have been
// made, as a capped address space refuses them.

#include <stddef.h>
#include <stdint.h>

extern size_t pagesGranted;
// The bytes mapped and not yet given back.
extern size_t pagesMapped;

#endif
