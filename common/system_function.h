#ifndef EXEXTRA_COMMON_SYSTEM_FUNCTION_H
#define EXEXTRA_COMMON_SYSTEM_FUNCTION_H

#include <windows.h>

// An export of `module` found at run time, as `Pointer`; null when the module
// or the export is missing. Optional system functions are reached only this
// way, so that the binary still loads on a system that lacks them; the caller
// decides what happens without one.
template <typename Pointer>
Pointer find_system_function(HMODULE module, char const* name)
{
    if (module == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Pointer>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

#endif
