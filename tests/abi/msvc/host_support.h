// What the Microsoft-ABI hosts share: reporting, handle counting and
// patching exextra.dll's imports. C-like, since nothing of a C++ runtime
// library is at hand.
#ifndef EXEXTRA_TESTS_ABI_HOST_SUPPORT_H
#define EXEXTRA_TESTS_ABI_HOST_SUPPORT_H

#include "win32.h"

// Prints the outcome; a failure makes finish() end the host with exit code 1.
void check(bool condition, char const* what) noexcept;
[[noreturn]] void finish() noexcept;

// Open handles of this process, found by probing handle values.
long count_process_handles() noexcept;

// One import address table entry of exextra.dll swapped for the life of the object.
class ImportPatch {
public:
    ImportPatch(char const* dll, char const* function, void const* replacement);
    ~ImportPatch();
    ImportPatch(ImportPatch const&) = delete;
    ImportPatch& operator=(ImportPatch const&) = delete;

    bool applied() const { return slot != nullptr; }
    void* original() const { return previous; }

private:
    void** slot;
    void* previous;
};

#endif
