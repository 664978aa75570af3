// The few Win32 and C runtime declarations that the Microsoft-ABI hosts use;
// they are built without a Windows SDK.
#ifndef EXEXTRA_TESTS_ABI_WIN32_H
#define EXEXTRA_TESTS_ABI_WIN32_H

typedef void* HANDLE;
typedef void* HMODULE;
typedef unsigned long DWORD;
typedef int BOOL;
// The type of a sizeof expression is the compiler's own size type, which gives the right width on
// both targets without a header.
typedef decltype(sizeof 0) SIZE_T;
#if defined(_WIN64)
// unsigned long stays 32 bits wide on 64-bit Windows, so a pointer needs the longer type.
typedef unsigned long long ULONG_PTR;
#else
typedef unsigned long ULONG_PTR;
#endif

// The system fills this in, so field order and widths must match its layout. On x64 the compiler
// pads 4 bytes after parameter_count, which puts parameters at offset 32.
struct ExceptionRecord {
    DWORD code;
    DWORD flags;
    ExceptionRecord* next;
    void* address;
    DWORD parameter_count;
    // Only the first parameter_count entries carry meaning.
    ULONG_PTR parameters[15];
};

struct ExceptionPointers {
    ExceptionRecord* record;
    // Left untyped because the handler reads only the record.
    void* context;
};

typedef long(__stdcall* VectoredHandler)(ExceptionPointers*);

extern "C" {
// noreturn here is what lets finish() be [[noreturn]] without a statement after the call.
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned exit_code) noexcept;
__declspec(dllimport) HMODULE __stdcall GetModuleHandleW(wchar_t const* name) noexcept;
__declspec(dllimport) void* __stdcall GetProcAddress(HMODULE module, char const* name) noexcept;
__declspec(dllimport) BOOL __stdcall VirtualProtect(void* address, SIZE_T size, DWORD protection,
                                                    DWORD* previous) noexcept;
__declspec(dllimport) DWORD __stdcall GetCurrentProcessId() noexcept;
__declspec(dllimport) BOOL __stdcall GetHandleInformation(void* handle, DWORD* flags) noexcept;
// A nonzero first puts the handler ahead of those already registered.
__declspec(dllimport) void* __stdcall AddVectoredExceptionHandler(unsigned long first, VectoredHandler handler) noexcept;
__declspec(dllimport) unsigned long __stdcall RemoveVectoredExceptionHandler(void* handle) noexcept;

__declspec(dllimport) int __cdecl printf(char const* format, ...) noexcept;
__declspec(dllimport) int __cdecl fflush(void* stream) noexcept;
__declspec(dllimport) void* __cdecl malloc(SIZE_T size) noexcept;
__declspec(dllimport) void __cdecl free(void* block) noexcept;
__declspec(dllimport) int __cdecl strcmp(char const* left, char const* right) noexcept;
}

DWORD const PAGE_READWRITE = 0x04;
DWORD const CXX_EXCEPTION_CODE = 0xE06D7363;
DWORD const EXCEPTION_NONCONTINUABLE = 0x1;
unsigned long const CXX_THROW_MAGIC = 0x19930520;

#endif
