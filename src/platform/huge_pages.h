#pragma once
// A hint for big buffers that are about to be filled once from start to end (a decoded song):
// backing them with 2 MiB pages makes one page fault per 2 MiB instead of one per 4 KiB. Any thread.

#include <cstddef>

// Asks the system to use huge pages for the whole 2 MiB-aligned stretches inside
// [data, data + bytes) when they are first touched. Only a hint: nothing changes where the system
// does not offer it, and memory already touched keeps its pages.
void advise_huge_pages(void* data, std::size_t bytes);
