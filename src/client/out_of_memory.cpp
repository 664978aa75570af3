#include "out_of_memory.h"

#include <windows.h>

#include "exextra.h"

[[noreturn]] void raise_out_of_memory()
{
    // A structured exception crosses into any host; a GCC C++ exception
    // would not.
    RaiseException(EXEXTRA_OUT_OF_MEMORY_CODE, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    for (;;) {
        // A non-continuable exception never returns here.
    }
}
