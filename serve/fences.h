#ifndef EXEXTRA_WORKER_FENCES_H
#define EXEXTRA_WORKER_FENCES_H

namespace exextra_serve_internal {

// Ends this process at once: no destructor, no atexit function, no error
// report. Safe on a broken thread with almost no stack left.
[[noreturn]] void end_worker_now(int exit_code);

// Turns the system's error dialogs off and makes every way of dying
// (unhandled exceptions, std::terminate, abort, pure calls, the C runtime's
// invalid-parameter handler) end the process at once with its exit code.
void install_fences();

} // namespace exextra_serve_internal

#endif
