/*
 * exextra: have files extracted by a separate worker process.
 *
 * An ExExtra object starts the worker program "Brindlecot.exe", which must
 * stand in the same directory as the host's executable, when the first request
 * needs it, hands it one request at a time and starts a new one when the old
 * one has died. A worker that crashes never takes the host with it: the
 * request it was serving answers false. A worker that hangs without
 * answering keeps the calling thread waiting until the worker ends (for
 * instance when it is killed); there is no time-out.
 *
 * The same header serves hosts built by Microsoft's compiler (link with
 * exextra.lib) and by MinGW GCC (link with libexextra.dll.a); both call the
 * same three exports of exextra.dll.
 *
 * Threads: every member runs on the calling thread and blocks it. One object
 * serves one thread at a time; different objects are independent and may be
 * used on different threads at once.
 *
 * Other processes the host starts: while a worker is being started, its pipe
 * ends are inheritable for a moment. A process that another thread of the
 * host creates with handle inheritance at that moment (CreateProcess with
 * bInheritHandles TRUE and no handle list) may inherit them, and for as long
 * as that process lives a dead worker's pipes do not break: a request to it
 * then waits instead of failing. The library serialises its own process
 * creations only; start such processes with a handle list, or not while an
 * ExExtra call that may start a worker runs.
 *
 * Lifetime: there is no destructor. The resources of an object (an event, a
 * 1560-byte shared block and, while one runs, the worker) stay until the host
 * process ends; call Terminate to stop the worker before discarding an object.
 * Objects cannot be copied.
 */
#ifndef EXEXTRA_H
#define EXEXTRA_H

#if defined(EXEXTRA_BUILDING_LIBRARY)
#define EXEXTRA_API
#else
#define EXEXTRA_API __declspec(dllimport)
#endif

/* MinGW hosts compile the constructor themselves, at the end of this file. */
#if defined(__MINGW32__) && (defined(__i386__) || defined(__x86_64__)) && !defined(EXEXTRA_BUILDING_LIBRARY)
#define EXEXTRA_CONSTRUCTOR_API
#else
#define EXEXTRA_CONSTRUCTOR_API EXEXTRA_API
#endif

class WorkerLink;

class ExExtra {
public:
    /*
     * Makes the object ready; starts no worker. Its only failure is memory
     * for its internal record, reported as std::bad_alloc (see below).
     */
    EXEXTRA_CONSTRUCTOR_API ExExtra();

    /*
     * Has the worker extract with the two byte strings `first` (the source)
     * and `second` (the destination), passed to it byte for byte, without any
     * conversion of character set. Each must be non-null and at most 779 bytes
     * long before its terminating zero; any other argument answers false at
     * once.
     *
     * The worker resolves a relative path against its own current directory,
     * which is the host's as it was when that worker was started, not as it is
     * now: once the host has changed its current directory, pass full paths.
     *
     * Answers true exactly when the worker reported success. Blocks until the
     * worker answers. When no worker runs, one is started first, which costs
     * at least 2 seconds; a request served by a running worker costs only the
     * round trip between the two processes. A worker that dies during a
     * request makes that request answer false; the next request starts a new
     * worker.
     *
     * Afterwards GetLastError() on the calling thread tells why: ERROR_SUCCESS
     * after true, after false one of the reasons below (the system's own
     * codes where one fits, else exextra's). FormatMessage with
     * FORMAT_MESSAGE_FROM_HMODULE (exextra.dll's module) and
     * FORMAT_MESSAGE_FROM_SYSTEM gives each one's text. Calls on other
     * threads do not change it.
     */
    EXEXTRA_API bool extract_file(char const* first, char const* second) const;

    /*
     * Stops the worker, if one runs: asks it to quit, waits up to half of
     * `milliseconds` for it to end, and kills it when it has not. The object
     * stays usable; the next request starts a new worker.
     */
    EXEXTRA_API void Terminate(unsigned long milliseconds);

    ExExtra(ExExtra const&) = delete;
    ExExtra& operator=(ExExtra const&) = delete;

private:
    WorkerLink* link;
};

/*
 * Why extract_file answered false: GetLastError() right after the call.
 *
 * From the library:
 *   ERROR_INVALID_PARAMETER            a string is null or longer than 779 bytes
 *   EXEXTRA_ERROR_WORKER_NOT_FOUND     Brindlecot.exe is not beside the host's executable
 *   EXEXTRA_ERROR_WORKER_NOT_STARTED   the worker could not be started otherwise
 *   EXEXTRA_ERROR_WORKER_CRASHED       the worker crashed while serving the request
 *   ERROR_TIMEOUT                      the worker went past its stall limit without progress
 *   EXEXTRA_ERROR_WORKER_STOPPED       the worker was stopped (Terminate, or killed with code 0)
 *   EXEXTRA_ERROR_WORKER_ENDED         the worker ended without answering, for another reason
 *   ERROR_BROKEN_PIPE, ERROR_NO_DATA   the pipes broke while the worker still ran
 *   EXEXTRA_ERROR_BAD_REPLY            the worker's reply had the wrong length
 *   EXEXTRA_ERROR_WORKER_REFUSED       the worker answered false without a reason it may give
 *
 * From the worker (Brindlecot.exe gives them; a worker built on the serve
 * loop may give any of them, see serve.h):
 *   ERROR_FILE_NOT_FOUND               the source does not exist
 *   ERROR_PATH_NOT_FOUND               the source's folder or the destination's parent does not exist
 *   ERROR_ACCESS_DENIED                the source or the destination's folder may not be used
 *   ERROR_SHARING_VIOLATION            the source is open elsewhere without sharing
 *   EXEXTRA_ERROR_NOT_A_DISK_FILE      the source is a folder, a device or a pipe
 *   ERROR_FILE_EXISTS                  the destination exists
 *   ERROR_INVALID_NAME                 a path is not a file's on a drive, a volume or a share,
 *                                      names a device or a stream, or is not valid in the code page
 *   EXEXTRA_ERROR_UNKNOWN_FORMAT       the source is in no format the worker reads
 *   EXEXTRA_ERROR_NEEDS_FOLDER         the source is an archive of many files: unpack it into a folder
 *   EXEXTRA_ERROR_DAMAGED              the source is damaged: a checksum, a cut stream, trailing data
 *   EXEXTRA_ERROR_UNSAFE_NAME          an entry's name leaves the folder or names no file Windows makes
 *   EXEXTRA_ERROR_UNDECODABLE_NAME     an entry's name cannot be decoded exactly
 *   EXEXTRA_ERROR_SPECIAL_ENTRY        an entry is a link, device, FIFO or socket
 *   EXEXTRA_ERROR_DUPLICATE_ENTRY      two entries would be one file or folder
 *   EXEXTRA_ERROR_ENCRYPTED            an entry is encrypted (no password can come with a request)
 *   EXEXTRA_ERROR_UNSUPPORTED_METHOD   an entry is compressed in a way the worker cannot decode
 *   EXEXTRA_ERROR_ARCHIVE_LIMIT        too many entries, a tree too deep, or a path too long
 *   ERROR_DISK_FULL                    the output would take the volume's reserve
 *   ERROR_NOT_ENOUGH_MEMORY            the work needs more memory than the worker may take
 *   ERROR_READ_FAULT                   the source could not be read
 *   ERROR_WRITE_FAULT                  the output could not be written or flushed
 * exextra's own codes are of the range Windows leaves to applications (bit
 * 29 set); the README's table says what a host would tell its user.
 */
#define EXEXTRA_ERROR_WORKER_NOT_FOUND 0x2000E001UL
#define EXEXTRA_ERROR_WORKER_NOT_STARTED 0x2000E002UL
#define EXEXTRA_ERROR_WORKER_CRASHED 0x2000E003UL
#define EXEXTRA_ERROR_WORKER_STOPPED 0x2000E004UL
#define EXEXTRA_ERROR_WORKER_ENDED 0x2000E005UL
#define EXEXTRA_ERROR_BAD_REPLY 0x2000E006UL
#define EXEXTRA_ERROR_WORKER_REFUSED 0x2000E007UL
#define EXEXTRA_ERROR_NOT_A_DISK_FILE 0x2000E010UL
#define EXEXTRA_ERROR_UNKNOWN_FORMAT 0x2000E011UL
#define EXEXTRA_ERROR_NEEDS_FOLDER 0x2000E012UL
#define EXEXTRA_ERROR_DAMAGED 0x2000E013UL
#define EXEXTRA_ERROR_UNSAFE_NAME 0x2000E014UL
#define EXEXTRA_ERROR_UNDECODABLE_NAME 0x2000E015UL
#define EXEXTRA_ERROR_SPECIAL_ENTRY 0x2000E016UL
#define EXEXTRA_ERROR_DUPLICATE_ENTRY 0x2000E017UL
#define EXEXTRA_ERROR_ENCRYPTED 0x2000E018UL
#define EXEXTRA_ERROR_UNSUPPORTED_METHOD 0x2000E019UL
#define EXEXTRA_ERROR_ARCHIVE_LIMIT 0x2000E01AUL

/*
 * Out of memory in the constructor.
 *
 * The constructor then does not return, and creates nothing: no event, no
 * shared block, no handle. What leaves it is std::bad_alloc, in the form of
 * the host's compiler:
 *
 * - Hosts built by Microsoft's compiler see the exception that compiler's
 *   own `throw std::bad_alloc()` raises (a structured exception with code
 *   EXEXTRA_OUT_OF_MEMORY_CODE). catch (std::bad_alloc&), catch
 *   (std::exception&) and catch (...) catch it, the stack unwinds as for any
 *   C++ exception, and what() reads "bad allocation".
 *
 * - MinGW hosts: the library cannot throw into them (a C++ exception does not
 *   cross between modules that each carry their own static runtime), so the
 *   constructor below is compiled into the host. It calls the library's
 *   constructor under a guard which recognises the library's exception and
 *   throws the host's own std::bad_alloc, which catch (std::bad_alloc&),
 *   catch (std::exception&) and catch (...) catch. On x86 the guard is a
 *   structured-exception frame of the header's own, which returns through
 *   msvcrt's SEH-aware setjmp/longjmp and is removed again on both ways out.
 *   On x64, where functions take part in exceptions through the unwind
 *   tables, it is a small function in libexextra.dll.a whose table entry
 *   names a handler that unwinds back into it. Either lives in the calling
 *   thread's frames, so threads may construct at once. Every other exception
 *   passes through it untouched. A host built without exceptions
 *   (-fno-exceptions) gets no guard: there the library's structured
 *   exception, code EXEXTRA_OUT_OF_MEMORY_CODE, is unhandled and ends the
 *   process, unless the host catches it itself (a vectored exception
 *   handler, for instance).
 */
#define EXEXTRA_OUT_OF_MEMORY_CODE 0xE06D7363UL
/* Its first parameter, the magic number of that compiler's throw, and the
   name under which its throw information lists the thrown type. */
#define EXEXTRA_THROW_MAGIC 0x19930520UL
#define EXEXTRA_BAD_ALLOC_TYPE_NAME ".?AVbad_alloc@std@@"

#if defined(__MINGW32__) && defined(__i386__) && !defined(EXEXTRA_BUILDING_LIBRARY)
#include <new>
#include <setjmp.h>

namespace exextra_detail {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
/* The library's constructor, which libexextra.dll.a binds to its export. */
extern "C" __declspec(dllimport) __attribute__((thiscall)) ExExtra* exextra_construct_facade(ExExtra* self);
#pragma GCC diagnostic pop

/* An exception as the system hands it to a frame handler. */
struct RaisedException {
    unsigned long code;
    unsigned long flags;
    RaisedException* next;
    void* address;
    unsigned long parameter_count;
    unsigned long parameters[15];
};

/* A frame of the thread's structured-exception chain, and where to resume. */
struct ConstructionFrame {
    ConstructionFrame* next;
    int(__cdecl* handler)(RaisedException*, void*, void*, void*);
    jmp_buf resume;
};

/* Microsoft's `throw std::bad_alloc()`: the magic number, then the throw
   information, whose first catchable type names the thrown class. */
inline bool is_raised_bad_alloc(RaisedException const* exception)
{
    if (exception->code != EXEXTRA_OUT_OF_MEMORY_CODE || exception->parameter_count != 3 ||
        exception->parameters[0] != EXEXTRA_THROW_MAGIC || exception->parameters[2] == 0) {
        return false;
    }
    unsigned long const* const throw_info = reinterpret_cast<unsigned long const*>(exception->parameters[2]);
    unsigned long const* const catchable_types = reinterpret_cast<unsigned long const*>(throw_info[3]);
    if (catchable_types == nullptr || catchable_types[0] == 0) {
        return false;
    }
    unsigned long const* const first_type = reinterpret_cast<unsigned long const*>(catchable_types[1]);
    char const* const name = reinterpret_cast<char const*>(first_type[1]) + 8;
    char const expected[] = EXEXTRA_BAD_ALLOC_TYPE_NAME;
    for (unsigned index = 0; index < sizeof expected; ++index) {
        if (name[index] != expected[index]) {
            return false;
        }
    }
    return true;
}

inline int __cdecl resume_after_bad_alloc(RaisedException* exception, void* frame, void*, void*)
{
    unsigned long const UNWINDING = 0x2 | 0x4;
    if ((exception->flags & UNWINDING) == 0 && is_raised_bad_alloc(exception)) {
        /* msvcrt's longjmp unwinds the chain back to the frame that was
           current at setjmp, which removes this one too. */
        longjmp(static_cast<ConstructionFrame*>(frame)->resume, 1);
    }
    return 1; /* ExceptionContinueSearch */
}

/* False when the library ran out of memory. */
inline bool construct_facade(ExExtra* self)
{
    ConstructionFrame frame;
    frame.handler = &resume_after_bad_alloc;
    if (setjmp(frame.resume) != 0) {
        /* Already so after msvcrt's longjmp; said again for any other one. */
        ConstructionFrame* const previous = *static_cast<ConstructionFrame* volatile*>(&frame.next);
        __asm__ __volatile__("movl %0, %%fs:0" : : "r"(previous) : "memory");
        return false;
    }
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(frame.next) : : "memory");
    __asm__ __volatile__("movl %0, %%fs:0" : : "r"(&frame) : "memory");
    exextra_construct_facade(self);
    __asm__ __volatile__("movl %0, %%fs:0" : : "r"(frame.next) : "memory");
    return true;
}

} // namespace exextra_detail

inline ExExtra::ExExtra()
{
#if defined(__cpp_exceptions)
    if (!exextra_detail::construct_facade(this)) {
        throw std::bad_alloc();
    }
#else
    exextra_detail::exextra_construct_facade(this);
#endif
}

#elif defined(__MINGW32__) && defined(__x86_64__) && !defined(EXEXTRA_BUILDING_LIBRARY)

#include <new>

namespace exextra_detail {
/* The library's constructor, which libexextra.dll.a binds to its export. */
extern "C" __declspec(dllimport) ExExtra* exextra_construct_facade(ExExtra* self);
/* Calls it under a guard of libexextra.dll.a's own (x64 has no frame chain
   to put one on): false when the library ran out of memory. */
extern "C" bool exextra_guarded_construct(ExExtra* self);
} // namespace exextra_detail

inline ExExtra::ExExtra()
{
#if defined(__cpp_exceptions)
    if (!exextra_detail::exextra_guarded_construct(this)) {
        throw std::bad_alloc();
    }
#else
    exextra_detail::exextra_construct_facade(this);
#endif
}
#endif

#endif
