#include "gateway/app/startup.h"

#include <malloc.h>

int main() {
  // Large buffers the stripe pool does not keep (past its idle cap, or of other sizes) come and
  // go with large requests. A fixed threshold keeps them in their own mappings, returned on
  // release; glibc's adaptive one would move them into the heap after the first release, where
  // freed buffers keep the resident size up.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A fixed mmap threshold also fixes the trim threshold at 128 KiB: every arena then gave its
  // free top back after each burst of requests and faulted it in again on the next, a system call
  // and page faults per few requests. Allocations below 1 MiB come and go in far less than this.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  return quorv::gw::gateway_main();
}
