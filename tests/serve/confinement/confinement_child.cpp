// Started by the confinement worker's work: "child" starts another copy of
// this program as its own child, "grandchild", and both wait until they are
// ended from outside.
#include <windows.h>

#include <cstring>

#include "handle.h"

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "child") == 0) {
        wchar_t path[MAX_PATH];
        DWORD const length = GetModuleFileNameW(nullptr, path, MAX_PATH);
        if (length == 0 || length == MAX_PATH) {
            return 2;
        }
        wchar_t command[MAX_PATH + 20];
        (void)lstrcpyW(command, L"\"");
        (void)lstrcatW(command, path);
        (void)lstrcatW(command, L"\" grandchild");
        STARTUPINFOW startup_info = {};
        startup_info.cb = sizeof startup_info;
        PROCESS_INFORMATION process = {};
        if (!CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                            &startup_info, &process)) {
            return 3;
        }
        close_handle(process.hThread, nullptr);
        close_handle(process.hProcess, nullptr);
    }
    Sleep(INFINITE);
    return 0;
}
