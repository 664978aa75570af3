#include "reference_worker.h"

#include <cstdio>

#include "extract.h"
#include "unpack.h"
#include "serve.h"

namespace {

char const USAGE[] =
    "Brindlecot.exe is started by exextra.dll as\n"
    "    Brindlecot.exe HOST STOP REQUEST REPLY BLOCK\n"
    "with five inherited handle values, each eight upper-case hexadecimal digits.\n";

// Long enough for the flush of a large output to a slow disk, which reports
// no progress while it runs; short enough that a source on a share that
// stopped answering frees the host within a minute.
DWORD const STALL_LIMIT_MILLISECONDS = 60000;

DWORD extract_request(char const* first, char const* second, ServeProgress& serve_progress, void* context)
{
    UINT const code_page = *static_cast<UINT const*>(context);
    WorkProgress progress(&serve_progress);
    if (names_folder(second)) {
        return unpack_to_new_folder(first, second, code_page, progress);
    }
    return extract_to_new_file(first, second, code_page, progress);
}

} // namespace

int run_reference_worker(int argc, char** argv, UINT code_page)
{
    WorkerHandles handles;
    if (!parse_worker_command_line(argc, argv, handles)) {
        (void)std::fputs(USAGE, stderr);
        return WORKER_EXIT_BAD_COMMAND_LINE;
    }
    // Each chunk reports progress: a source that stops delivering for the
    // stall limit ends the worker.
    ServeOptions options;
    options.stall_limit_milliseconds = STALL_LIMIT_MILLISECONDS;
    return serve_requests(handles, extract_request, &code_page, options);
}
