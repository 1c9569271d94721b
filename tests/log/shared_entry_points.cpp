// Built against the shared library alone: the bus's C entry point for
// shutting down must be callable by applications.
#include <vorn/PostOffice.h>

int main() {
  // A process that never used the bus: the state is made and freed, and a
  // second call finds it gone; both succeed.
  if (vorn_shutdown_postoffice() != 0) return 1;
  if (vorn_shutdown_postoffice() != 0) return 2;
  return 0;
}
