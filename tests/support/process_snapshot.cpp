#include "process_snapshot.h"

#include <tlhelp32.h>

#include "handle.h"

DWORD find_process(wchar_t const* name, DWORD parent)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    DWORD found = 0;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && found == 0;
         more = Process32NextW(snapshot, &entry)) {
        if ((parent == 0 || entry.th32ParentProcessID == parent) && lstrcmpiW(entry.szExeFile, name) == 0) {
            found = entry.th32ProcessID;
        }
    }
    close_handle(snapshot, INVALID_HANDLE_VALUE);
    return found;
}
