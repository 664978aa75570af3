// A host program for the proofs that need a process of their own: built as a
// console and as a GUI program, and copied into odd folders.
//   run [no-std]     a fixed round of requests; exit code 0 when every answer
//                    was right, 10 + the step otherwise; with no-std, 90 when
//                    the process has standard handles or a console after all
//   exit MAPPING     one request whose worker reports its process id into
//                    slot 0 of MAPPING and then reads no more requests, so
//                    that only the host's end can end it; then leave
//                    without Terminate
//   wait MAPPING     the same, then wait to be killed
#include <windows.h>

#include <cstring>

#include <exextra.h>

namespace {

bool has_standard_handles()
{
    DWORD const kinds[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (DWORD kind : kinds) {
        HANDLE const handle = GetStdHandle(kind);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
            return true;
        }
    }
    return GetConsoleWindow() != nullptr;
}

int run_round()
{
    ExExtra extractor;
    struct Step {
        char const* first;
        bool answer;
        bool terminate_before;
    };
    Step const steps[] = {
        {"ok", true, false},  {"fail", false, false}, {"exit", false, false},
        {"ok", true, false},  {"ok", true, true},     {"fail", false, false},
    };
    int index = 0;
    for (Step const& step : steps) {
        if (step.terminate_before) {
            extractor.Terminate(0);
        }
        if (extractor.extract_file(step.first, "out") != step.answer) {
            return 10 + index;
        }
        ++index;
    }
    extractor.Terminate(2000);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0) {
        if (argc >= 3 && std::strcmp(argv[2], "no-std") == 0 && has_standard_handles()) {
            return 90;
        }
        return run_round();
    }
    if (argc == 3 && (std::strcmp(argv[1], "exit") == 0 || std::strcmp(argv[1], "wait") == 0)) {
        // Never terminated: the worker must notice the host's end by itself.
        auto* extractor = new ExExtra();
        if (!extractor->extract_file("idle 0", argv[2])) {
            return 20;
        }
        if (argv[1][0] == 'w') {
            Sleep(INFINITE);
        }
        // Time for the watcher to open the reported worker before the host is gone.
        Sleep(200);
        return 0;
    }
    return 2;
}
