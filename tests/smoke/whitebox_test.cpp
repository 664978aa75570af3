/*
 * Checks that a failing CreateEventW put into the white-box DLL's import table leaves a WorkerLink
 * without a stop event, while the test program's own call of CreateEventW still makes one.
 */
#include <gtest/gtest.h>

#include "client/worker_link.h"
#include "import_patch.h"

namespace {
HANDLE WINAPI failing_create_event(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR)
{
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}
} // namespace

TEST(Whitebox, InjectedFailureReachesOnlyTheLibrary)
{
    ImportPatch patch(whitebox_module(), "KERNEL32.dll", "CreateEventW",
                      reinterpret_cast<void const*>(&failing_create_event));
    WorkerLink link;
    EXPECT_EQ(link.stop_event, nullptr);
    HANDLE own = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(own, nullptr);
    CloseHandle(own);
}
