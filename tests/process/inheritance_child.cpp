// Started with a list of two handles: a pipe end and an event.
//   inheritance_child PIPE EVENT UNLISTED_EVENT_NAME SCAN_LIMIT
// Looks through its handle values up to SCAN_LIMIT for one that refers to the
// named event, reports through the listed pipe end, then waits for the listed
// event. Exit code 0 when both listed objects worked.
#include <windows.h>

#include <cstdlib>

#include "inheritance_report.h"

namespace {

HANDLE handle_argument(char const* text)
{
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::strtoul(text, nullptr, 16)));
}

// Handle values alone prove nothing: the child's own handles may take the
// values the parent's had. An object that follows every change made through
// the named handle is the named event itself.
bool refers_to(HANDLE candidate, HANDLE named)
{
    for (int round = 0; round < 2; ++round) {
        (void)SetEvent(named);
        if (WaitForSingleObject(candidate, 0) != WAIT_OBJECT_0) {
            return false;
        }
        (void)ResetEvent(named);
        if (WaitForSingleObject(candidate, 0) != WAIT_TIMEOUT) {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        return 64;
    }
    HANDLE const pipe = handle_argument(argv[1]);
    HANDLE const event = handle_argument(argv[2]);
    ULONG_PTR const scan_limit = std::strtoul(argv[4], nullptr, 16);

    HANDLE const named = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, argv[3]);
    if (named == nullptr) {
        return 65;
    }
    InheritanceReport report{INHERITANCE_REPORT_MAGIC, 0, 0};
    for (ULONG_PTR value = 4; value <= scan_limit; value += 4) {
        HANDLE const candidate = reinterpret_cast<HANDLE>(value);
        DWORD flags = 0;
        if (candidate != named && GetHandleInformation(candidate, &flags) && refers_to(candidate, named)) {
            ++report.named_event_handles;
        }
    }
    report.listed_event_was_clear = WaitForSingleObject(event, 0) == WAIT_TIMEOUT;

    DWORD written = 0;
    if (!WriteFile(pipe, &report, sizeof report, &written, nullptr) || written != sizeof report) {
        return 66;
    }
    if (WaitForSingleObject(event, 20000) != WAIT_OBJECT_0) {
        return 67;
    }
    return 0;
}
