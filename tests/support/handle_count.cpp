#include "handle_count.h"

namespace {

// Free values in a row after which no handle is expected.
ULONG_PTR const FREE_RUN_LIMIT = 1024;

} // namespace

std::vector<ULONG_PTR> open_handle_values()
{
    std::vector<ULONG_PTR> values;
    ULONG_PTR free_run = 0;
    for (ULONG_PTR value = 4; free_run < FREE_RUN_LIMIT; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            values.push_back(value);
            free_run = 0;
        } else {
            ++free_run;
        }
    }
    return values;
}

long count_process_handles()
{
    return static_cast<long>(open_handle_values().size());
}
