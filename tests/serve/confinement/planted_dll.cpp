// A DLL that shows when it is loaded: its DllMain sets the event named by
// EXEXTRA_TEST_PLANTED_EVENT, which the test made. Planted beside a worker
// or in its current folder, it must not load by bare name.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void*)
{
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t name[128];
        DWORD const length = GetEnvironmentVariableW(L"EXEXTRA_TEST_PLANTED_EVENT", name, 128);
        HANDLE const event = length > 0 && length < 128 ? OpenEventW(EVENT_MODIFY_STATE, FALSE, name) : nullptr;
        if (event != nullptr) {
            (void)SetEvent(event);
            (void)CloseHandle(event);
        }
    }
    return TRUE;
}
