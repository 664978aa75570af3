#include "reference_worker.h"

#include <cstdio>

#include "extract.h"
#include "serve.h"
#include "unpack.h"

namespace {

// Room for the largest dictionary that the common tools write, 1.5 GiB (an
// LZMA or LZMA2 dictionary of xz or 7z at its maximum), beside the rest:
// zstd's window, which the library caps at 128 MiB, rar5's at 64 MiB,
// PPMd models up to 256 MiB in zip and rar, the worker's own buffers: 512
// MiB on x64. A 32-bit worker has 2 GiB of address space (it is not
// large-address-aware), so 256 MiB beside the dictionary is all it could
// take anyway. Archives that ask for more fail for want of memory.
#if defined(_WIN64)
SIZE_T const MEMORY_LIMIT_BYTES = SIZE_T(2048) << 20;
#else
SIZE_T const MEMORY_LIMIT_BYTES = SIZE_T(1792) << 20;
#endif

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
    // Confinement: every item on. The work reads the source, writes the
    // destination and its temporary file and asks for free space, none of
    // which needs a privilege, a child or code made at run time.
    options.memory_limit_bytes = MEMORY_LIMIT_BYTES;
    return serve_requests(handles, extract_request, &code_page, options);
}
