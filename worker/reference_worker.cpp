#include "reference_worker.h"

#include <cstdio>

#include "extract.h"
#include "serve.h"

namespace {

char const USAGE[] =
    "Brindlecot.exe is started by exextra.dll as\n"
    "    Brindlecot.exe HOST STOP REQUEST REPLY BLOCK\n"
    "with five inherited handle values, each eight upper-case hexadecimal digits.\n";

DWORD extract_request(char const* first, char const* second, ServeProgress& progress, void*)
{
    return extract_to_new_file(first, second, progress);
}

} // namespace

int run_reference_worker(int argc, char** argv)
{
    WorkerHandles handles;
    if (!parse_worker_command_line(argc, argv, handles)) {
        (void)std::fputs(USAGE, stderr);
        return WORKER_EXIT_BAD_COMMAND_LINE;
    }
    // Each chunk reports progress: a source that stops delivering for the
    // default stall limit ends the worker.
    return serve_requests(handles, extract_request, nullptr, ServeOptions());
}
