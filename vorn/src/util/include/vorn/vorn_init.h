// The framework's plain C entry points for applications: initialise and
// clean up (both kept for callers of older releases; neither has work to do)
// and a check that ends the process on a non-zero error code.
#pragma once

#include <vorn/Export.h>

extern "C" {

// Return 0.
QRVQD_API int vorn_initialize();
QRVQD_API int vorn_cleanup();
QRVQD_API int vorn_checked_initialize();

// Returns 0 when err is 0; otherwise writes
// "PANIC: Err:<err> File: <file> Line: <lineno>" to standard error and
// aborts the process.
QRVQD_API int vorn_abort_on_err(int err, const char* file, int lineno);

}  // extern "C"
