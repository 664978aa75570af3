#ifndef EXEXTRA_WORKER_REFERENCE_WORKER_H
#define EXEXTRA_WORKER_REFERENCE_WORKER_H

#include <windows.h>

// The whole reference worker, from its command line to its exit code. The
// two strings of each request are decoded from `code_page`: the host's
// active code page, which is the system's unless the host's manifest makes
// it UTF-8.
int run_reference_worker(int argc, char** argv, UINT code_page);

#endif
