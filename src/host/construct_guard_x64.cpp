// The constructor's guard for 64-bit MinGW hosts, linked into them from
// libexextra.dll.a; exextra.h's inline constructor calls it.
//
// x64 has no chain of frames on the stack: a function takes part in an
// exception through its entry in the module's unwind tables, which may name
// a language handler. The guard is a small function whose entry names
// exextra_guard_handler. When the library's constructor raises its out-of-memory
// exception (Microsoft's x64 `throw std::bad_alloc()`), the system's
// dispatcher finds the guard's frame and calls the handler, which unwinds
// the stack back into the guard with the result false; the header's
// constructor then throws the host's own std::bad_alloc. Everything lives in
// the frames of the calling thread, so threads may construct at once; every
// other exception passes the handler untouched.
#include <windows.h>

#include "exextra.h"

namespace {

// Microsoft's x64 throw: the magic number, the object, the throw
// information, and the image base from which that information's offsets count.
DWORD const THROW_PARAMETER_COUNT = 4;
// A type descriptor's name follows the type_info vftable and a spare pointer.
SIZE_T const TYPE_NAME_OFFSET = 2 * sizeof(void*);

bool is_raised_bad_alloc(EXCEPTION_RECORD const* exception)
{
    if (exception->ExceptionCode != EXEXTRA_OUT_OF_MEMORY_CODE
        || exception->NumberParameters != THROW_PARAMETER_COUNT
        || exception->ExceptionInformation[0] != EXEXTRA_THROW_MAGIC || exception->ExceptionInformation[2] == 0
        || exception->ExceptionInformation[3] == 0) {
        return false;
    }
    auto const* const base = reinterpret_cast<unsigned char const*>(exception->ExceptionInformation[3]);
    // {attributes, destructor, forward compatibility, catchable-type array}
    auto const* const throw_info = reinterpret_cast<LONG const*>(exception->ExceptionInformation[2]);
    if (throw_info[3] == 0) {
        return false;
    }
    // {count, catchable types...}; the first names the thrown class.
    auto const* const catchable_types = reinterpret_cast<LONG const*>(base + throw_info[3]);
    if (catchable_types[0] == 0 || catchable_types[1] == 0) {
        return false;
    }
    // {properties, type descriptor, ...}
    auto const* const first_type = reinterpret_cast<LONG const*>(base + catchable_types[1]);
    char const* const name = reinterpret_cast<char const*>(base + first_type[1]) + TYPE_NAME_OFFSET;
    char const expected[] = EXEXTRA_BAD_ALLOC_TYPE_NAME;
    for (SIZE_T index = 0; index < sizeof expected; ++index) {
        if (name[index] != expected[index]) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" {

// Where the guard below goes on after an unwind into it.
extern char exextra_guard_resume[];

EXCEPTION_DISPOSITION exextra_guard_handler(EXCEPTION_RECORD* exception, void* frame, CONTEXT*, void*)
{
    // Named for the dispatch only (@except): unwinds never call it.
    if (is_raised_bad_alloc(exception)) {
        // Unwinds the frames between the raise and the guard, then resumes at
        // exextra_guard_resume with the guard's stack and RAX 0: false.
        RtlUnwind(frame, exextra_guard_resume, exception, nullptr);
    }
    return ExceptionContinueSearch;
}

} // extern "C"

// bool exextra_guarded_construct(ExExtra* self): true when the library's
// constructor returned, false when it ran out of memory. The frame is the
// 32 bytes of home space for the call, plus 8 to keep the stack aligned.
asm(R"(
    .text
    .globl exextra_guarded_construct
    .globl exextra_guard_resume
    .def exextra_guarded_construct; .scl 2; .type 32; .endef
    .seh_proc exextra_guarded_construct
exextra_guarded_construct:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    .seh_handler exextra_guard_handler, @except
    call *__imp_exextra_construct_facade(%rip)
    movl $1, %eax
exextra_guard_resume:
    addq $40, %rsp
    ret
    .seh_endproc
)");
