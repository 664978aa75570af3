#include "exextra.h"

#include <cstdlib>
#include <new>

#include "out_of_memory.h"
#include "worker_link.h"

ExExtra::ExExtra() : link(nullptr)
{
    void* const storage = std::malloc(sizeof(WorkerLink));
    if (storage == nullptr) {
        raise_out_of_memory();
    }
    link = new (storage) WorkerLink();
}

bool ExExtra::extract_file(char const* first, char const* second) const
{
    return link->run_extract(first, second);
}

void ExExtra::Terminate(unsigned long milliseconds)
{
    link->stop_worker(milliseconds);
}

#if defined(__GNUC__)
// Exported under the constructor's decorated name. Hosts built by Microsoft's
// compiler take `this` back in EAX after the call, which a GCC constructor
// does not leave there.
// GCC warns that thiscall is meant for members, and honours it all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
extern "C" __attribute__((thiscall)) ExExtra* construct_facade(ExExtra* self)
{
    return new (self) ExExtra();
}
#pragma GCC diagnostic pop
#endif
