// A host that has one file extracted, prints its worker's process id, and
// ends without Terminate once its standard input closes.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>

#include <exextra.h>

namespace {

DWORD find_worker()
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
        if (entry.th32ParentProcessID == GetCurrentProcessId()
            && lstrcmpiW(entry.szExeFile, L"Brindlecot.exe") == 0) {
            found = entry.th32ProcessID;
        }
    }
    (void)CloseHandle(snapshot);
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        return 2;
    }
    ExExtra extractor;
    if (!extractor.extract_file(argv[1], argv[2])) {
        return 3;
    }
    std::printf("%lu\n", find_worker());
    (void)std::fflush(stdout);
    char line[16];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    // ExitProcess, not a return: no static clean-up may stand in for Terminate.
    ExitProcess(0);
}
