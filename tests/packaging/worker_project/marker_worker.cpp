// A worker of its own: writes the first string into a new file named by the
// second, which no reference worker would do.
#include <cstdio>

#include "serve.h"

namespace {

DWORD write_marker(char const* first, char const* second, void*)
{
    std::FILE* const file = std::fopen(second, "wb");
    if (file == nullptr) {
        return 0;
    }
    bool const written = std::fputs(first, file) >= 0;
    bool const closed = std::fclose(file) == 0;
    return written && closed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    WorkerHandles handles;
    if (!parse_worker_command_line(argc, argv, handles)) {
        return WORKER_EXIT_BAD_COMMAND_LINE;
    }
    return serve_requests(handles, write_marker, nullptr);
}
