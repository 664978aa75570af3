// A worker built on the serve loop that answers with what it was given: the
// first string read as a decimal number, or, for "inheritable", 100 plus the
// number of its five handles that a child of it would inherit.
#include <cstdlib>
#include <cstring>

#include "serve.h"

namespace {

WorkerHandles started_with;

DWORD answer(char const* first, char const*, void*)
{
    if (std::strcmp(first, "inheritable") == 0) {
        HANDLE const all[] = {started_with.host_process, started_with.stop_event,
                              started_with.request_read, started_with.reply_write,
                              started_with.block_mapping};
        DWORD count = 100;
        for (HANDLE handle : all) {
            DWORD flags = 0;
            if (!GetHandleInformation(handle, &flags) || (flags & HANDLE_FLAG_INHERIT) != 0) {
                ++count;
            }
        }
        return count;
    }
    return static_cast<DWORD>(std::strtoul(first, nullptr, 10));
}

} // namespace

int main(int argc, char** argv)
{
    if (!parse_worker_command_line(argc, argv, started_with)) {
        return WORKER_EXIT_BAD_COMMAND_LINE;
    }
    return serve_requests(started_with, answer, nullptr);
}
