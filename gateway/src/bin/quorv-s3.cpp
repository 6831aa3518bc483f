#include "gateway/startup.h"

#include <malloc.h>

int main() {
  // Stripe buffers (16 MiB) come and go with every large request. A fixed threshold keeps them
  // in their own mappings, returned on release; glibc's adaptive one would move them into the
  // heap after the first release, where freed stripes keep the resident size up.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  return quorv::gw::gateway_main();
}
