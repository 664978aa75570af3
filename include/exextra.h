/*
 * exextra: have files extracted by a separate worker process.
 *
 * An ExExtra object starts the worker program "Brindlecot.exe", which must
 * stand in the same directory as the host's executable, when the first request
 * needs it, hands it one request at a time and starts a new one when the old
 * one has died. A crash or hang of the worker never takes the host with it:
 * the host only ever sees a false answer.
 *
 * The same header serves hosts built by Microsoft's compiler (link with
 * exextra.lib) and by MinGW GCC (link with libexextra.dll.a); both call the
 * same three exports of exextra.dll.
 *
 * Threads: every member runs on the calling thread and blocks it. One object
 * serves one thread at a time; different objects are independent and may be
 * used on different threads at once.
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

class WorkerLink;

class ExExtra {
public:
    /*
     * Makes the object ready; starts no worker. Its only failure is memory
     * for its internal record, reported as std::bad_alloc (see below).
     */
    EXEXTRA_API ExExtra();

    /*
     * Has the worker extract with the two byte strings `first` (the source)
     * and `second` (the destination), passed to it byte for byte, without any
     * conversion of character set. Each must be non-null and at most 779 bytes
     * long before its terminating zero; any other argument answers false at
     * once.
     *
     * Answers true exactly when the worker reported success. Blocks until the
     * worker answers. When no worker runs, one is started first, which costs
     * at least 2 seconds; a request served by a running worker costs only the
     * round trip between the two processes. A worker that dies during a
     * request makes that request answer false; the next request starts a new
     * worker.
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
 * Out of memory in the constructor.
 *
 * Hosts built by Microsoft's compiler see the exception that compiler's own
 * `throw std::bad_alloc()` raises: catch (std::bad_alloc&), catch
 * (std::exception&) and catch (...) catch it, and what() reads "bad
 * allocation".
 *
 * A MinGW host cannot catch a C++ exception that leaves another module built
 * with its own static runtime; it sees the same exception as a structured
 * exception with code EXEXTRA_OUT_OF_MEMORY_CODE. Unhandled, it ends the host
 * as any unhandled exception does.
 */
#define EXEXTRA_OUT_OF_MEMORY_CODE 0xE06D7363UL

#endif
