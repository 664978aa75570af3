// A host that has one file extracted, prints its worker's process id, and
// ends without Terminate once its standard input closes.
#include <windows.h>

#include <cstdio>

#include <exextra.h>

#include "process_snapshot.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        return 2;
    }
    ExExtra extractor;
    if (!extractor.extract_file(argv[1], argv[2])) {
        return 3;
    }
    std::printf("%lu\n", find_process(L"Brindlecot.exe", GetCurrentProcessId()));
    (void)std::fflush(stdout);
    char line[16];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    // ExitProcess, not a return: no static clean-up may stand in for Terminate.
    ExitProcess(0);
}
