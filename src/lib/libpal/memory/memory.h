// Page size and physical memory of the host, filled once by mem_init.
#pragma once

#include <stdint.h>

extern int g_mem_pagesize;
extern int g_mem_pagesize_shift;  // log2 of the page size
extern uint64_t g_mem_phys_size;  // bytes

int mem_init(void);
// The page size (mem_init runs first when it has not).
int mem_pagesize(void);
