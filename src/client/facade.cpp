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
// compiler take `this` back in EAX (RAX on x64) after the call, which a GCC
// constructor does not leave there.
#if defined(__i386__)
// GCC warns that thiscall is meant for members, and honours it all the same.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#define EXEXTRA_MEMBER_CALL __attribute__((thiscall))
#else
// x64 has one calling convention: `this` comes in RCX as the first argument.
#define EXEXTRA_MEMBER_CALL
#endif
extern "C" EXEXTRA_MEMBER_CALL ExExtra* construct_facade(ExExtra* self)
{
    return new (self) ExExtra();
}
#if defined(__i386__)
#pragma GCC diagnostic pop
#endif
#endif
