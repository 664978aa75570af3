/*
 * Looks up processes by name and, if wanted, by parent in one system snapshot; find_process stops
 * at the first match, find_processes collects them all. A failed snapshot looks the same as no
 * match.
 */
#include "process_snapshot.h"

#include <tlhelp32.h>

#include "handle.h"

namespace {

// Up to `most` ids of the processes that match, into `found`.
void snapshot_processes(wchar_t const* name, DWORD parent, size_t most, std::vector<DWORD>& found)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return;
    }
    PROCESSENTRY32W entry;
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && found.size() < most;
         more = Process32NextW(snapshot, &entry)) {
        if ((parent == 0 || entry.th32ParentProcessID == parent) && lstrcmpiW(entry.szExeFile, name) == 0) {
            found.push_back(entry.th32ProcessID);
        }
    }
    close_handle(snapshot, INVALID_HANDLE_VALUE);
}

} // namespace

DWORD find_process(wchar_t const* name, DWORD parent)
{
    std::vector<DWORD> found;
    snapshot_processes(name, parent, 1, found);
    return found.empty() ? 0 : found.front();
}

std::vector<DWORD> find_processes(wchar_t const* name, DWORD parent)
{
    std::vector<DWORD> found;
    // Converted to size_t, -1 is the largest value, so the limit never ends the walk.
    snapshot_processes(name, parent, static_cast<size_t>(-1), found);
    return found;
}
