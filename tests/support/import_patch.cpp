/*
 * Redirects one imported function of one loaded module by overwriting its pointer in the import
 * address table. find_import_slot walks the module's PE headers in memory to that pointer; the
 * ImportPatch constructor saves the old value and stores the replacement through write_slot, and
 * the destructor stores the saved value back. Patches that share a slot must therefore end in the
 * reverse order of their making.
 */
#include "import_patch.h"

#include <cstring>
#include <stdexcept>
#include <string>

void** find_import_slot(HMODULE module, char const* dll, char const* function)
{
    auto* const base = reinterpret_cast<unsigned char*>(module);
    auto* const dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* const nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY const& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) {
        return nullptr;
    }
    for (auto* descriptor = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         descriptor->Name != 0; ++descriptor) {
        if (_stricmp(reinterpret_cast<char const*>(base + descriptor->Name), dll) != 0) {
            continue;
        }
        // Two parallel tables: the loader overwrites FirstThunk with addresses, so the names are
        // read from OriginalFirstThunk. A match at index 3 there gives the slot at index 3 of the
        // other.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + descriptor->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            auto* const by_name = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<char const*>(by_name->Name), function) == 0) {
                return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

namespace {

void write_slot(void** slot, void* value)
{
    DWORD protection = 0;
    // The page of the slot may be read-only once the module is loaded, so it is made writable for
    // the store and then given its former protection again.
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) {
        throw std::runtime_error("VirtualProtect failed on an import slot");
    }
    *slot = value;
    (void)VirtualProtect(slot, sizeof *slot, protection, &protection);
    (void)FlushInstructionCache(GetCurrentProcess(), slot, sizeof *slot);
}

} // namespace

ImportPatch::ImportPatch(HMODULE module, char const* dll, char const* function, void const* replacement)
    : slot(find_import_slot(module, dll, function)), previous(nullptr)
{
    if (slot == nullptr) {
        throw std::runtime_error(std::string("module does not import ") + dll + "!" + function);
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

namespace {

HMODULE module_beside(wchar_t const* name)
{
    // No reference is taken here, and one taken by LoadLibraryW below is not released, so slot
    // addresses inside a DLL loaded there stay valid.
    HMODULE module = GetModuleHandleW(name);
    if (module == nullptr) {
        // Not linked in by this program: load the copy beside it.
        module = LoadLibraryW(name);
    }
    if (module == nullptr) {
        throw std::runtime_error("the DLL under test cannot be loaded");
    }
    return module;
}

} // namespace

HMODULE exextra_module()
{
    return module_beside(L"exextra.dll");
}

HMODULE whitebox_module()
{
    return module_beside(L"exextra_whitebox.dll");
}
