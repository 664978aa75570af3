#include "host_support.h"

namespace {

int failures = 0;

bool same_name_ignoring_case(char const* left, char const* right)
{
    for (;; ++left, ++right) {
        char a = *left >= 'A' && *left <= 'Z' ? static_cast<char>(*left + 32) : *left;
        char b = *right >= 'A' && *right <= 'Z' ? static_cast<char>(*right + 32) : *right;
        if (a != b) {
            return false;
        }
        if (a == 0) {
            return true;
        }
    }
}

DWORD read32(unsigned char const* at)
{
    return *reinterpret_cast<DWORD const*>(at);
}

void** find_import_slot(char const* dll, char const* function)
{
    auto const* base = static_cast<unsigned char const*>(GetModuleHandleW(L"exextra.dll"));
    if (base == nullptr) {
        return nullptr;
    }
    unsigned char const* nt = base + read32(base + 0x3C);
    // The optional header follows the 4-byte signature and the 20-byte file
    // header; its data directories start at offset 96 (PE32) or 112 (PE32+),
    // the imports second.
#if defined(_WIN64)
    DWORD const imports = read32(nt + 24 + 112 + 8);
#else
    DWORD const imports = read32(nt + 24 + 96 + 8);
#endif
    for (unsigned char const* descriptor = base + imports; read32(descriptor + 12) != 0; descriptor += 20) {
        if (!same_name_ignoring_case(reinterpret_cast<char const*>(base + read32(descriptor + 12)), dll)) {
            continue;
        }
        // Name entries are as wide as a pointer; the top bit marks an ordinal.
        auto const* names = reinterpret_cast<ULONG_PTR const*>(base + read32(descriptor));
        auto** slots = reinterpret_cast<void**>(const_cast<unsigned char*>(base) + read32(descriptor + 16));
        ULONG_PTR const by_ordinal = static_cast<ULONG_PTR>(1) << (sizeof(ULONG_PTR) * 8 - 1);
        for (unsigned index = 0; names[index] != 0; ++index) {
            if ((names[index] & by_ordinal) == 0 &&
                strcmp(reinterpret_cast<char const*>(base + names[index] + 2), function) == 0) {
                return &slots[index];
            }
        }
    }
    return nullptr;
}

void write_slot(void** slot, void* value)
{
    DWORD previous = 0;
    if (VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &previous) == 0) {
        check(false, "the import address table can be made writable");
        return;
    }
    *slot = value;
    DWORD ignored = 0;
    (void)VirtualProtect(slot, sizeof(void*), previous, &ignored);
}

} // namespace

void check(bool condition, char const* what) noexcept
{
    printf("%s: %s\n", condition ? "ok" : "FAILED", what);
    if (!condition) {
        ++failures;
    }
}

void finish() noexcept
{
    printf("%d failure(s)\n", failures);
    (void)fflush(nullptr);
    ExitProcess(failures == 0 ? 0 : 1);
}

long count_process_handles() noexcept
{
    // Handle values are table indices times four, handed out lowest first;
    // probing them leaves the system handle table alone, whose walk crashes
    // Wine 8's wineserver while other processes come and go.
    long count = 0;
    unsigned long free_run = 0;
    for (unsigned long value = 4; free_run < 1024; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<void*>(value), &flags)) {
            ++count;
            free_run = 0;
        } else {
            ++free_run;
        }
    }
    return count;
}

ImportPatch::ImportPatch(char const* dll, char const* function, void const* replacement)
    : slot(find_import_slot(dll, function)), previous(nullptr)
{
    if (slot == nullptr) {
        printf("exextra.dll imports no %s from %s\n", function, dll);
        check(false, "the import to patch exists");
        return;
    }
    previous = *slot;
    write_slot(slot, const_cast<void*>(replacement));
}

ImportPatch::~ImportPatch()
{
    if (slot != nullptr) {
        write_slot(slot, previous);
    }
}
