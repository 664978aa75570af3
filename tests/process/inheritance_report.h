#ifndef EXEXTRA_TESTS_PROCESS_INHERITANCE_REPORT_H
#define EXEXTRA_TESTS_PROCESS_INHERITANCE_REPORT_H

#include <windows.h>

// What inheritance_child writes through the listed pipe end.
struct InheritanceReport {
    DWORD magic;
    // Handles of the child, other than the one it opened by name, that refer
    // to the unlisted named event.
    DWORD named_event_handles;
    // The listed event was not signalled before the test set it.
    DWORD listed_event_was_clear;
};

constexpr DWORD INHERITANCE_REPORT_MAGIC = 0x4C495354;

#endif
