// Given the inherited host-process handle as its argument, checks that it can
// wait on the host through it and do nothing else. Exit code 0 when so;
// otherwise a bit for each thing that went wrong.
#include <windows.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 2) {
        return 64;
    }
    auto const host = reinterpret_cast<HANDLE>(std::strtoul(argv[1], nullptr, 16));
    int faults = 0;
    DWORD flags = 0;
    if (!GetHandleInformation(host, &flags)) {
        faults |= 1;
    }
    if (WaitForSingleObject(host, 0) != WAIT_TIMEOUT) {
        faults |= 2;
    }
    char byte = 0;
    SIZE_T read = 0;
    if (ReadProcessMemory(host, reinterpret_cast<void const*>(GetModuleHandleW(nullptr)), &byte, 1, &read)) {
        faults |= 4;
    }
    DWORD exit_code = 0;
    if (GetExitCodeProcess(host, &exit_code)) {
        faults |= 8;
    }
    // Last: should it succeed, the host ends here with code 99.
    if (TerminateProcess(host, 99)) {
        faults |= 16;
    }
    return faults;
}
