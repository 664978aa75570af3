#ifndef EXEXTRA_TESTS_PROCESS_SNAPSHOT_H
#define EXEXTRA_TESTS_PROCESS_SNAPSHOT_H

#include <windows.h>

#include <vector>

// The id of a running process named `name` (case aside) whose parent is
// `parent`, or of any running process so named when `parent` is 0; 0 when
// there is none.
DWORD find_process(wchar_t const* name, DWORD parent = 0);

// The ids of every such process, in the snapshot's order.
std::vector<DWORD> find_processes(wchar_t const* name, DWORD parent = 0);

#endif
