/*
 * C entry points for setup and teardown that do nothing and return 0, plus a helper that prints a
 * panic line to stderr and aborts on any nonzero error code.
 */
#include <vorn/vorn_init.h>

#include <cstdio>
#include <cstdlib>

extern "C" {

int vorn_initialize() { return 0; }

int vorn_cleanup() { return 0; }

int vorn_checked_initialize() { return 0; }

int vorn_abort_on_err(int err, const char* file, int lineno) {
  if (err == 0) return 0;
  std::fprintf(stderr, "PANIC: Err:%i File: %s Line: %i\n", err, file ? file : "(null)", lineno);
  std::fflush(stderr);
  std::abort();
}

}  // extern "C"
