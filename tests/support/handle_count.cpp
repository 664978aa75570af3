#include "handle_count.h"

#include <vector>

namespace {

// The layout of SystemHandleInformation (class 16) in a 32-bit process.
struct SystemHandleEntry {
    ULONG process_id;
    UCHAR object_type;
    UCHAR flags;
    USHORT handle;
    PVOID object;
    ACCESS_MASK granted_access;
};
struct SystemHandleInformation {
    ULONG count;
    SystemHandleEntry entries[1];
};

using NtQuerySystemInformationFunction = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
ULONG const SYSTEM_HANDLE_INFORMATION_CLASS = 16;
LONG const STATUS_INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004);

} // namespace

long count_process_handles()
{
    auto const query = reinterpret_cast<NtQuerySystemInformationFunction>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll"), "NtQuerySystemInformation")));
    if (query == nullptr) {
        return -1;
    }
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        ULONG needed = 0;
        LONG const status = query(SYSTEM_HANDLE_INFORMATION_CLASS, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
        if (status == STATUS_INFO_LENGTH_MISMATCH) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status < 0) {
            return -1;
        }
        break;
    }
    auto const* information = reinterpret_cast<SystemHandleInformation const*>(buffer.data());
    DWORD const self = GetCurrentProcessId();
    long count = 0;
    for (ULONG index = 0; index < information->count; ++index) {
        if (information->entries[index].process_id == self) {
            ++count;
        }
    }
    return count;
}
