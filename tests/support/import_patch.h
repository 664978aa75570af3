#ifndef EXEXTRA_TESTS_IMPORT_PATCH_H
#define EXEXTRA_TESTS_IMPORT_PATCH_H

#include <windows.h>

// Swaps one entry of a module's import address table for the life of the
// object, so that only that module's calls of the function reach the
// replacement. `dll` is matched without regard to case ("KERNEL32.dll").
class ImportPatch {
public:
    ImportPatch(HMODULE module, char const* dll, char const* function, void const* replacement);
    ~ImportPatch();

    ImportPatch(ImportPatch const&) = delete;
    ImportPatch& operator=(ImportPatch const&) = delete;

    // The function the module called before the patch.
    template <typename Function>
    Function original() const
    {
        return reinterpret_cast<Function>(previous);
    }

    bool applied() const { return slot != nullptr; }

private:
    void** slot;
    void* previous;
};

// The address of the import address table entry, or null when the module does
// not import `function` from `dll` by name.
void** find_import_slot(HMODULE module, char const* dll, char const* function);

// The DLL under test, as loaded by this test program: exextra.dll, or for
// white-box tests exextra_whitebox.dll.
HMODULE exextra_module();
HMODULE whitebox_module();

#endif
