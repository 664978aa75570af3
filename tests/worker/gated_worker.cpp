// The reference worker with two of its system calls in the test's hands,
// each taken over at start when its environment variable is set:
//   EXEXTRA_TEST_VOLUME=TOTAL:FREE   the destination's volume holds TOTAL
//                                    bytes, of which FREE are free, always
//   EXEXTRA_TEST_RENAME_GATE=NAME    the final rename sets the event
//                                    NAME-reached, then waits for NAME-go
// It exits with 97 for a malformed volume, 98 when a patch finds no import,
// and 99 when the gate's events are missing.
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "import_patch.h"
#include "reference_worker.h"

namespace {

ULONGLONG volume_total = 0;
ULONGLONG volume_free = 0;
std::wstring rename_gate;
// The real function: the program's own calls go through the patched table too.
decltype(&MoveFileExW) real_move = nullptr;

BOOL WINAPI fake_free_space(wchar_t const*, ULARGE_INTEGER* available, ULARGE_INTEGER* total,
                            ULARGE_INTEGER* total_free)
{
    if (available != nullptr) {
        available->QuadPart = volume_free;
    }
    if (total != nullptr) {
        total->QuadPart = volume_total;
    }
    if (total_free != nullptr) {
        total_free->QuadPart = volume_free;
    }
    return TRUE;
}

BOOL WINAPI gated_move(wchar_t const* from, wchar_t const* to, DWORD flags)
{
    HANDLE const reached = OpenEventW(EVENT_MODIFY_STATE, FALSE, (rename_gate + L"-reached").c_str());
    HANDLE const go = OpenEventW(SYNCHRONIZE, FALSE, (rename_gate + L"-go").c_str());
    if (reached == nullptr || go == nullptr || !SetEvent(reached) || WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) {
        ExitProcess(99);
    }
    (void)CloseHandle(reached);
    (void)CloseHandle(go);
    return real_move(from, to, flags);
}

std::wstring variable(wchar_t const* name)
{
    wchar_t value[256];
    DWORD const length = GetEnvironmentVariableW(name, value, 256);
    return length > 0 && length < 256 ? std::wstring(value, length) : std::wstring();
}

} // namespace

int main(int argc, char** argv)
{
    HMODULE const self = GetModuleHandleW(nullptr);
    std::wstring const volume = variable(L"EXEXTRA_TEST_VOLUME");
    std::unique_ptr<ImportPatch> free_space;
    if (!volume.empty()) {
        wchar_t* rest = nullptr;
        volume_total = std::wcstoull(volume.c_str(), &rest, 10);
        if (*rest != L':') {
            return 97;
        }
        volume_free = std::wcstoull(rest + 1, nullptr, 10);
        free_space.reset(new ImportPatch(self, "kernel32.dll", "GetDiskFreeSpaceExW",
                                         reinterpret_cast<void const*>(&fake_free_space)));
    }
    rename_gate = variable(L"EXEXTRA_TEST_RENAME_GATE");
    std::unique_ptr<ImportPatch> move;
    if (!rename_gate.empty()) {
        move.reset(new ImportPatch(self, "kernel32.dll", "MoveFileExW", reinterpret_cast<void const*>(&gated_move)));
        real_move = move->original<decltype(&MoveFileExW)>();
    }
    if ((free_space && !free_space->applied()) || (move && !move->applied())) {
        return 98;
    }
    return run_reference_worker(argc, argv);
}
