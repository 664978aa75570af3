// The reference worker with some of its system calls in the test's hands,
// each taken over at start when its environment variable is set:
//   EXEXTRA_TEST_VOLUME=TOTAL:FREE   the destination's volume holds TOTAL
//                                    bytes in clusters of 4 KiB, of which
//                                    FREE are free, always
//   EXEXTRA_TEST_RENAME_GATE=NAME    the final rename sets the event
//                                    NAME-reached, then waits for NAME-go
//   EXEXTRA_TEST_FAIL=WHAT,...       flush-file: flushing a file fails;
//                                    flush-folder: flushing a folder fails;
//                                    rename-marked: renaming a file marked
//                                    for deletion is refused, as some file
//                                    systems do; mark-once: the first mark
//                                    for deletion is refused
//   EXEXTRA_TEST_DEVICE_SOURCE=END   opening a path that ends in END opens
//                                    a pipe that holds "text\n" instead,
//                                    which passes for a file in everything
//                                    but its type
//   EXEXTRA_TEST_FLUSH_LOG=FILE      every flush is written to FILE, a line
//                                    each: "full file", "full folder", and for
//                                    the flushes without the device's cache
//                                    that Windows 8 has (NtFlushBuffersFileEx,
//                                    which Wine lacks and the worker then
//                                    gets from here) "unsynced file" and so on;
//                                    and each rename through a handle, "rename"
//   EXEXTRA_TEST_MAX_PATH=1          file calls refuse paths of MAX_PATH or
//                                    more without the "\\?\" prefix, as
//                                    Windows does for programs that are not
//                                    long-path aware (Wine has no limit)
//   EXEXTRA_TEST_OPEN_GATE=NAME:HOW:ELEMENT
//                                    the first open of ELEMENT relative to a
//                                    folder's handle, of the kind HOW
//                                    (create, open: an existing one without
//                                    DELETE, delete: with DELETE), sets the
//                                    event NAME-reached, then waits for
//                                    NAME-go
//   EXEXTRA_TEST_OPEN_COUNTER=NAME   every open relative to a folder's
//                                    handle adds one to the 32-bit count in
//                                    the file mapping NAME
//   EXEXTRA_TEST_WRITE_TIME=MS       each write to a disk file takes MS on
//                                    the worker's clock
//   EXEXTRA_TEST_STALL_SOURCE=END    each read of a file whose path ends in
//                                    END takes longer, on the worker's clock,
//                                    than any stall limit (2^30 ms)
// With either of the last two the serve loop's clock is the test's, and its
// watch looks every 10 ms, so that a stall shows at once.
// It exits with 94 when the open counter is missing, 95 when it cannot write the flush log, 96 when it cannot make that pipe, 97 for a malformed volume,
// 98 when a patch finds no import, and 99 when the gate's events are missing.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <winternl.h>

#include "import_patch.h"
#include "reference_worker.h"

namespace {

ULONGLONG volume_total = 0;
ULONGLONG volume_free = 0;
std::wstring rename_gate;
std::wstring failures;
std::wstring device_source;
std::wstring stall_source;
DWORD write_time = 0;
bool max_path = false;
std::set<HANDLE> marked;
DWORD const STALL_SLEEP_MILLISECONDS = 5000;
LONG volatile mark_refused = 0;
std::vector<std::unique_ptr<ImportPatch>> patches;

// The real functions: the program's own calls go through the patched table too.
decltype(&SetFileInformationByHandle) real_set_information = nullptr;
decltype(&FlushFileBuffers) real_flush = nullptr;
decltype(&CreateFileW) real_create_file = nullptr;
decltype(&GetFileInformationByHandle) real_file_information = nullptr;
decltype(&ReadFile) real_read = nullptr;
decltype(&GetProcAddress) real_get_proc_address = nullptr;
std::wstring flush_log;
HANDLE swapped_source = nullptr;
HANDLE stalling_source = nullptr;
decltype(&GetDiskFreeSpaceExW) real_free_space = nullptr;
decltype(&WriteFile) real_write = nullptr;
decltype(&GetTickCount) real_tick_count = nullptr;
decltype(&WaitForMultipleObjects) real_wait = nullptr;
// How far the worker's clock runs ahead of the system's.
LONG volatile clock_offset = 0;
decltype(&NtCreateFile) real_nt_create_file = nullptr;
std::wstring open_gate;
std::wstring open_gate_kind;
std::wstring open_gate_element;
LONG volatile* open_counter = nullptr;
decltype(&GetDiskFreeSpaceW) real_clusters = nullptr;

bool fails(wchar_t const* what)
{
    return (L"," + failures + L",").find(std::wstring(L",") + what + L",") != std::wstring::npos;
}

DWORD WINAPI test_tick_count()
{
    return real_tick_count() + static_cast<DWORD>(InterlockedCompareExchange(&clock_offset, 0, 0));
}

void advance_clock(DWORD milliseconds)
{
    (void)InterlockedExchangeAdd(&clock_offset, static_cast<LONG>(milliseconds));
}

// Only the loop's watch waits with a time-out, while work runs: it looks
// again every 10 ms, on the test's clock.
DWORD WINAPI test_wait(DWORD count, HANDLE const* handles, BOOL all, DWORD milliseconds)
{
    return real_wait(count, handles, all, milliseconds == INFINITE || milliseconds < 10 ? milliseconds : 10);
}

BOOL WINAPI fake_write(HANDLE file, void const* data, DWORD size, DWORD* written, OVERLAPPED* overlapped)
{
    if (write_time != 0 && GetFileType(file) == FILE_TYPE_DISK) {
        advance_clock(write_time);
        // The watch gets its look.
        Sleep(5);
    }
    return real_write(file, data, size, written, overlapped);
}

// What Windows answers for a long path without the prefix.
bool refused_for_length(wchar_t const* path)
{
    if (!max_path || path == nullptr || std::wcsncmp(path, L"\\\\?\\", 4) == 0 || std::wcslen(path) < MAX_PATH) {
        return false;
    }
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return true;
}

BOOL WINAPI fake_free_space(wchar_t const* folder, ULARGE_INTEGER* available, ULARGE_INTEGER* total,
                            ULARGE_INTEGER* total_free)
{
    if (refused_for_length(folder)) {
        return FALSE;
    }
    if (volume_total == 0) {
        return real_free_space(folder, available, total, total_free);
    }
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

// The small volume's clusters: 4 KiB, as NTFS formats most volumes.
BOOL WINAPI fake_clusters(wchar_t const* root, DWORD* sectors_per_cluster, DWORD* bytes_per_sector,
                          DWORD* free_clusters, DWORD* clusters)
{
    if (volume_total == 0) {
        return real_clusters(root, sectors_per_cluster, bytes_per_sector, free_clusters, clusters);
    }
    *sectors_per_cluster = 8;
    *bytes_per_sector = 512;
    *free_clusters = static_cast<DWORD>(volume_free / 4096);
    *clusters = static_cast<DWORD>(volume_total / 4096);
    return TRUE;
}

void wait_at_gate(std::wstring const& gate)
{
    HANDLE const reached = OpenEventW(EVENT_MODIFY_STATE, FALSE, (gate + L"-reached").c_str());
    HANDLE const go = OpenEventW(SYNCHRONIZE, FALSE, (gate + L"-go").c_str());
    if (reached == nullptr || go == nullptr || !SetEvent(reached) || WaitForSingleObject(go, 60000) != WAIT_OBJECT_0) {
        ExitProcess(99);
    }
    (void)CloseHandle(reached);
    (void)CloseHandle(go);
}

void log_line(std::string const& line);

BOOL WINAPI fake_set_information(HANDLE file, FILE_INFO_BY_HANDLE_CLASS type, void* information, DWORD size)
{
    bool const marking = type == FileDispositionInfo && static_cast<FILE_DISPOSITION_INFO*>(information)->DeleteFile;
    if (marking && fails(L"mark-once") && InterlockedExchange(&mark_refused, 1) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (type == FileDispositionInfo) {
        BOOL const done = real_set_information(file, type, information, size);
        if (done && static_cast<FILE_DISPOSITION_INFO*>(information)->DeleteFile) {
            marked.insert(file);
        } else if (done) {
            marked.erase(file);
        }
        return done;
    }
    if (type == FileRenameInfo) {
        if (!rename_gate.empty()) {
            wait_at_gate(rename_gate);
        }
        if (refused_for_length(static_cast<FILE_RENAME_INFO*>(information)->FileName)) {
            return FALSE;
        }
        if (fails(L"rename-marked") && marked.count(file) != 0) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        BOOL const renamed = real_set_information(file, type, information, size);
        if (renamed) {
            log_line("rename\n");
        }
        return renamed;
    }
    return real_set_information(file, type, information, size);
}

bool is_folder(HANDLE handle)
{
    BY_HANDLE_FILE_INFORMATION information;
    return GetFileInformationByHandle(handle, &information)
           && (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void log_flush(char const* kind, HANDLE handle)
{
    if (!flush_log.empty()) {
        log_line(std::string(kind) + (is_folder(handle) ? " folder\n" : " file\n"));
    }
}

void log_line(std::string const& line)
{
    if (flush_log.empty()) {
        return;
    }
    HANDLE log = real_create_file(flush_log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (log == INVALID_HANDLE_VALUE || !WriteFile(log, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) {
        ExitProcess(95);
    }
    (void)CloseHandle(log);
}

// NtFlushBuffersFileEx's flag for a flush without the device's cache.
ULONG const FLUSH_FLAGS_NO_SYNC = 0x2;

LONG NTAPI fake_flush_ex(HANDLE file, ULONG flags, void*, ULONG, void*)
{
    log_flush(flags == FLUSH_FLAGS_NO_SYNC ? "unsynced" : "other", file);
    return real_flush(file) ? 0 : static_cast<LONG>(0xC0000001L);
}

FARPROC WINAPI fake_get_proc_address(HMODULE module, char const* name)
{
    if (!flush_log.empty() && reinterpret_cast<ULONG_PTR>(name) > 0xFFFF
        && std::strcmp(name, "NtFlushBuffersFileEx") == 0) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&fake_flush_ex));
    }
    return real_get_proc_address(module, name);
}

BOOL WINAPI fake_flush(HANDLE file)
{
    bool const folder = is_folder(file);
    log_flush("full", file);
    if (fails(folder ? L"flush-folder" : L"flush-file")) {
        SetLastError(ERROR_IO_DEVICE);
        return FALSE;
    }
    return real_flush(file);
}

HANDLE WINAPI fake_create_file(wchar_t const* path, DWORD access, DWORD share, SECURITY_ATTRIBUTES* security,
                               DWORD disposition, DWORD flags, HANDLE template_file)
{
    if (refused_for_length(path)) {
        return INVALID_HANDLE_VALUE;
    }
    size_t const length = std::wcslen(path);
    if (!device_source.empty() && length >= device_source.size()
        && std::wcscmp(path + length - device_source.size(), device_source.c_str()) == 0) {
        // A pipe holding what the file would: only its type tells it apart.
        HANDLE read = INVALID_HANDLE_VALUE;
        HANDLE write = INVALID_HANDLE_VALUE;
        DWORD written = 0;
        if (!CreatePipe(&read, &write, nullptr, 0) || !WriteFile(write, "text\n", 5, &written, nullptr)) {
            ExitProcess(96);
        }
        (void)CloseHandle(write);
        swapped_source = read;
        return read;
    }
    HANDLE const file = real_create_file(path, access, share, security, disposition, flags, template_file);
    if (!stall_source.empty() && file != INVALID_HANDLE_VALUE && length >= stall_source.size()
        && std::wcscmp(path + length - stall_source.size(), stall_source.c_str()) == 0) {
        stalling_source = file;
    }
    return file;
}

// The pipe passes for a file on every question but its type.
BOOL WINAPI fake_file_information(HANDLE file, BY_HANDLE_FILE_INFORMATION* information)
{
    if (file == swapped_source && file != nullptr) {
        ZeroMemory(information, sizeof *information);
        information->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        information->nNumberOfLinks = 1;
        return TRUE;
    }
    return real_file_information(file, information);
}

// and its end, which a file tells with 0 bytes.
BOOL WINAPI fake_read(HANDLE file, void* buffer, DWORD size, DWORD* read, OVERLAPPED* overlapped)
{
    if (file == stalling_source && file != nullptr) {
        advance_clock(DWORD(1) << 30);
        // Long enough for the watch to see it and end the worker.
        Sleep(STALL_SLEEP_MILLISECONDS);
    }
    BOOL const done = real_read(file, buffer, size, read, overlapped);
    if (!done && file == swapped_source && file != nullptr && GetLastError() == ERROR_BROKEN_PIPE) {
        *read = 0;
        return TRUE;
    }
    return done;
}

wchar_t const* kind_of_open(ACCESS_MASK access, ULONG disposition)
{
    if (disposition == FILE_CREATE) {
        return L"create";
    }
    return (access & DELETE) != 0 ? L"delete" : L"open";
}

NTSTATUS NTAPI fake_nt_create_file(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                                   IO_STATUS_BLOCK* status, LARGE_INTEGER* size, ULONG file_attributes, ULONG share,
                                   ULONG disposition, ULONG options, void* extended, ULONG extended_size)
{
    if (attributes->RootDirectory != nullptr) {
        if (open_counter != nullptr) {
            (void)InterlockedIncrement(open_counter);
        }
        std::wstring const element(attributes->ObjectName->Buffer, attributes->ObjectName->Length / sizeof(wchar_t));
        if (!open_gate.empty() && element == open_gate_element && open_gate_kind == kind_of_open(access, disposition)) {
            std::wstring const gate = open_gate;
            open_gate.clear();
            wait_at_gate(gate);
        }
    }
    return real_nt_create_file(handle, access, attributes, status, size, file_attributes, share, disposition, options,
                               extended, extended_size);
}

std::wstring variable(wchar_t const* name)
{
    wchar_t value[256];
    DWORD const length = GetEnvironmentVariableW(name, value, 256);
    return length > 0 && length < 256 ? std::wstring(value, length) : std::wstring();
}

template <typename Function>
bool patch(char const* name, Function replacement, Function& real, char const* dll = "kernel32.dll")
{
    patches.emplace_back(new ImportPatch(GetModuleHandleW(nullptr), dll, name,
                                         reinterpret_cast<void const*>(replacement)));
    real = patches.back()->original<Function>();
    return patches.back()->applied();
}

} // namespace

int main(int argc, char** argv)
{
    std::wstring const volume = variable(L"EXEXTRA_TEST_VOLUME");
    if (!volume.empty()) {
        wchar_t* rest = nullptr;
        volume_total = std::wcstoull(volume.c_str(), &rest, 10);
        if (*rest != L':' || volume_total == 0) {
            return 97;
        }
        volume_free = std::wcstoull(rest + 1, nullptr, 10);
    }
    rename_gate = variable(L"EXEXTRA_TEST_RENAME_GATE");
    failures = variable(L"EXEXTRA_TEST_FAIL");
    device_source = variable(L"EXEXTRA_TEST_DEVICE_SOURCE");
    max_path = variable(L"EXEXTRA_TEST_MAX_PATH") == L"1";
    flush_log = variable(L"EXEXTRA_TEST_FLUSH_LOG");
    stall_source = variable(L"EXEXTRA_TEST_STALL_SOURCE");
    write_time = static_cast<DWORD>(std::wcstoul(variable(L"EXEXTRA_TEST_WRITE_TIME").c_str(), nullptr, 10));
    std::wstring const gate = variable(L"EXEXTRA_TEST_OPEN_GATE");
    size_t const kind_end = gate.find(L':', gate.find(L':') + 1);
    if (kind_end != std::wstring::npos) {
        open_gate = gate.substr(0, gate.find(L':'));
        open_gate_kind = gate.substr(open_gate.size() + 1, kind_end - open_gate.size() - 1);
        open_gate_element = gate.substr(kind_end + 1);
    }
    std::wstring const counter = variable(L"EXEXTRA_TEST_OPEN_COUNTER");
    if (!counter.empty()) {
        HANDLE const mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, counter.c_str());
        open_counter = mapping != nullptr ? static_cast<LONG volatile*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 4))
                                          : nullptr;
        if (open_counter == nullptr) {
            return 94;
        }
    }
    bool const patched = patch("GetDiskFreeSpaceExW", &fake_free_space, real_free_space)
                         && patch("SetFileInformationByHandle", &fake_set_information, real_set_information)
                         && patch("FlushFileBuffers", &fake_flush, real_flush)
                         && patch("CreateFileW", &fake_create_file, real_create_file)
                         && patch("GetDiskFreeSpaceW", &fake_clusters, real_clusters)
                         && patch("GetFileInformationByHandle", &fake_file_information, real_file_information)
                         && patch("ReadFile", &fake_read, real_read)
                         && patch("GetProcAddress", &fake_get_proc_address, real_get_proc_address)
                         && patch("WriteFile", &fake_write, real_write)
                         && patch("NtCreateFile", &fake_nt_create_file, real_nt_create_file, "ntdll.dll");
    bool const clocked = (write_time == 0 && stall_source.empty())
                         || (patch("GetTickCount", &test_tick_count, real_tick_count)
                             && patch("WaitForMultipleObjects", &test_wait, real_wait));
    if (!patched || !clocked) {
        return 98;
    }
    return run_reference_worker(argc, argv, CP_ACP);
}
