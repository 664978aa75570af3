#ifndef EXEXTRA_TESTS_HANDLE_COUNT_H
#define EXEXTRA_TESTS_HANDLE_COUNT_H

#include <windows.h>

// Entries of this process in the system handle table. Wine answers 0 to
// GetProcessHandleCount, so the table itself is counted; -1 when it cannot be read.
long count_process_handles();

#endif
