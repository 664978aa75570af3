#ifndef EXEXTRA_TESTS_FACADE_PROBE_H
#define EXEXTRA_TESTS_FACADE_PROBE_H

#include <windows.h>

#include <string>

// Threads of this process, from a Toolhelp32 snapshot; -1 when none can be taken.
long count_process_threads();

// The access granted to `handle`, as the object manager records it; 0 when it
// cannot be read.
ACCESS_MASK granted_access(HANDLE handle);

struct ProgramResult {
    DWORD exit_code;
    std::string output;
};

// Runs `command_line` with its standard output and error on one pipe, and
// waits for it to end. An exit code of ~0u means it could not be started.
ProgramResult run_program(std::wstring command_line);

#endif
