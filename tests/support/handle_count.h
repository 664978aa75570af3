#ifndef EXEXTRA_TESTS_HANDLE_COUNT_H
#define EXEXTRA_TESTS_HANDLE_COUNT_H

#include <windows.h>

#include <vector>

// Open handles of this process, found by probing handle values.
//
// Wine answers 0 to GetProcessHandleCount, and walking the system handle
// table (NtQuerySystemInformation, SystemHandleInformation) crashes Wine 8's
// wineserver when other processes come and go at the same time. Handle values
// are table indices times four, handed out lowest first, so probing upwards
// until a long run of free values finds every handle.
long count_process_handles();
// Their values, lowest first.
std::vector<ULONG_PTR> open_handle_values();

#endif
