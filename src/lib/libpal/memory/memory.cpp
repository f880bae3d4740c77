/*
 * Reads the host's page size and memory total into globals, which mem_pagesize fills on demand by
 * running mem_init while the size is still 0.
 */
#include "libpal/memory/memory.h"

#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/os/os_panic.h"
#include "libpal/os/os_sysinfo.h"

int g_mem_pagesize = 0;
int g_mem_pagesize_shift = 0;
uint64_t g_mem_phys_size = 0;

int mem_init(void) {
  long ps = sysconf(_SC_PAGESIZE);
  if (ps < 1) {
    PAL_LOG(LOG2_WARN, "mem_pagesize get failed fix=4096");
    ps = 4096;
  }
  // Finds the largest shift whose power of two does not exceed ps: 4096 gives 12.
  int shift = 0;
  while ((1L << (shift + 1)) <= ps) shift++;
  g_mem_pagesize_shift = shift;
  g_mem_pagesize = static_cast<int>(ps);
  PAL_LOG(LOG2_VERB, "pagesize=%d\n", g_mem_pagesize);
  g_mem_phys_size = os_mem_get_total();
  return 0;
}

int mem_pagesize(void) {
  if (g_mem_pagesize <= 0) mem_init();
  return g_mem_pagesize;
}
