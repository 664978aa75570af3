// The reference worker's code with one promise broken on purpose, for the
// tests that the archive fuzzer catches each break. The host's environment
// says which (EXEXTRA_BROKEN_PROMISE):
//   leave-after-false   a false answer leaves the destination made
//   stray-file          every answer leaves a file beside the destination
//   hard-link           a true answer into a folder leaves one file under two names in it
//   hang                every request runs on, reporting progress, until it is killed
//   crash               every request into a folder crashes the worker: no promise broken,
//                       a death to count
#include <windows.h>

#include <cstring>
#include <string>

#include "extract.h"
#include "handle.h"
#include "serve.h"
#include "unpack.h"

namespace {

enum class Break { NONE, LEAVE_AFTER_FALSE, STRAY_FILE, HARD_LINK, HANG, CRASH };

Break break_asked()
{
    struct Named {
        char const* name;
        Break what;
    };
    static Named const NAMES[] = {{"leave-after-false", Break::LEAVE_AFTER_FALSE},
                                  {"stray-file", Break::STRAY_FILE},
                                  {"hard-link", Break::HARD_LINK},
                                  {"hang", Break::HANG},
                                  {"crash", Break::CRASH}};
    char value[64] = {};
    DWORD const length = GetEnvironmentVariableA("EXEXTRA_BROKEN_PROMISE", value, sizeof value);
    for (Named const& named : NAMES) {
        if (length > 0 && length < sizeof value && std::strcmp(value, named.name) == 0) {
            return named.what;
        }
    }
    return Break::NONE;
}

void make_file(std::string const& path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    close_handle(file, INVALID_HANDLE_VALUE);
}

DWORD broken_request(char const* first, char const* second, ServeProgress& serve_progress, void* context)
{
    Break const what = *static_cast<Break const*>(context);
    bool const folder = names_folder(second);
    if (what == Break::HANG) {
        for (;;) {
            serve_progress.report();
            Sleep(100);
        }
    }
    if (what == Break::CRASH && folder) {
        *static_cast<int volatile*>(nullptr) = 1;
    }
    WorkProgress progress(&serve_progress);
    DWORD const answer = folder ? unpack_to_new_folder(first, second, CP_ACP, progress)
                                : extract_to_new_file(first, second, CP_ACP, progress);
    std::string destination(second);
    if (folder) {
        destination.pop_back();
    }
    if (what == Break::LEAVE_AFTER_FALSE && answer == 0) {
        if (folder) {
            (void)CreateDirectoryA(destination.c_str(), nullptr);
        } else {
            make_file(destination);
        }
    } else if (what == Break::STRAY_FILE) {
        make_file(destination + ".stray");
    } else if (what == Break::HARD_LINK && answer != 0 && folder) {
        make_file(destination + "\\linked");
        (void)CreateHardLinkA((destination + "\\link").c_str(), (destination + "\\linked").c_str(), nullptr);
    }
    return answer;
}

} // namespace

int main(int argc, char** argv)
{
    WorkerHandles handles;
    if (!parse_worker_command_line(argc, argv, handles)) {
        return WORKER_EXIT_BAD_COMMAND_LINE;
    }
    static Break what = break_asked();
    return serve_requests(handles, broken_request, &what);
}
