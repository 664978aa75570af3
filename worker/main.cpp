// Brindlecot.exe, the reference worker of exextra.dll: extracts a file per
// request, decompressing gzip data.
#include <cstdio>

#include "extract.h"
#include "serve.h"

namespace {

char const USAGE[] =
    "Brindlecot.exe is started by exextra.dll as\n"
    "    Brindlecot.exe HOST STOP REQUEST REPLY BLOCK\n"
    "with five inherited handle values, each eight upper-case hexadecimal digits.\n";

DWORD extract_request(char const* first, char const* second, void*)
{
    return extract_to_new_file(first, second);
}

} // namespace

int main(int argc, char** argv)
{
    WorkerHandles handles;
    if (!parse_worker_command_line(argc, argv, handles)) {
        (void)std::fputs(USAGE, stderr);
        return WORKER_EXIT_BAD_COMMAND_LINE;
    }
    return serve_requests(handles, extract_request, nullptr);
}
