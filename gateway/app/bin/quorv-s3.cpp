#include "gateway/app/startup.h"

#include <malloc.h>

int main() {
  // Large buffers the stripe pool does not keep (past its idle cap, or of other sizes) come and
  // go with large requests. A fixed threshold keeps them in their own mappings, returned on
  // release; glibc's adaptive one would move them into the heap after the first release, where
  // freed buffers keep the resident size up.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return quorv::gw::gateway_main();
}
