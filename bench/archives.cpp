// exextra_archives ROUNDS folder:ARCHIVE|file:STREAM ...
//
// Each source through a running reference worker (exextra.dll and
// Brindlecot.exe beside this program) and through the same code of the
// reference worker run in this process, interleaved, ROUNDS times each (a
// stream, which takes a second or so, three times as often): an archive
// unpacked into a new folder, a stream decoded into a new file. The goal is
// the unpacking's; the streams' ratios are shown for scale.
// Prints the medians and their ratio; bench/run adds native tools beside them.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <exextra.h>

#include "bench_support.h"
#include "extract.h"
#include "unpack.h"

namespace {

double const GOAL = 1.05;

// Removes what one round made, so that the next one makes it anew.
void remove_output(std::wstring const& path)
{
    DWORD const attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        (void)DeleteFileW(path.c_str());
        return;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            std::wstring const name = found.cFileName;
            if (name != L"." && name != L"..") {
                remove_output(path + L"\\" + name);
            }
        } while (FindNextFileW(search, &found));
        (void)FindClose(search);
    }
    (void)RemoveDirectoryW(path.c_str());
}

std::wstring extended(std::string const& relative)
{
    wchar_t full[32768];
    std::wstring const wide(relative.begin(), relative.end());
    DWORD const length = GetFullPathNameW(wide.c_str(), 32768, full, nullptr);
    return L"\\\\?\\" + std::wstring(full, length);
}

bool in_process(bool folder, char const* source, char const* destination)
{
    WorkProgress progress(nullptr);
    return (folder ? unpack_to_new_folder(source, destination, CP_ACP, progress)
                   : extract_to_new_file(source, destination, CP_ACP, progress))
           != 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::printf("usage: %s ROUNDS folder:ARCHIVE|file:STREAM ...\n", argv[0]);
        return 2;
    }
    int const rounds = std::atoi(argv[1]);
    ExExtra extractor;
    // The worker's start is not what is measured.
    (void)extractor.extract_file("", "");
    std::printf("\n%-28s %-24s %-24s %-7s %s\n", "measure", "worker median (p10-p90)", "in one process", "ratio",
                "goal");
    int failures = 0;
    for (int index = 2; index < argc; ++index) {
        std::string const argument = argv[index];
        bool const folder = argument.compare(0, 7, "folder:") == 0;
        std::string const source = argument.substr(argument.find(':') + 1);
        std::string const output = folder ? "unpacked\\" : "decoded.out";
        std::wstring const output_path = extended(folder ? "unpacked" : "decoded.out");
        std::vector<double> worker;
        std::vector<double> local;
        for (int round = 0; round < (folder ? rounds : 3 * rounds); ++round) {
            for (int side = 0; side < 2; ++side) {
                remove_output(output_path);
                double const start = now_milliseconds();
                bool const done = side == 0 ? extractor.extract_file(source.c_str(), output.c_str())
                                            : in_process(folder, source.c_str(), output.c_str());
                double const took = now_milliseconds() - start;
                if (!done) {
                    std::printf("FAIL: %s %s\n", source.c_str(), side == 0 ? "through the worker" : "in this process");
                    ++failures;
                }
                (side == 0 ? worker : local).push_back(took);
            }
        }
        remove_output(output_path);
        Spread const through = spread_of(worker);
        Spread const here = spread_of(local);
        char measured[64];
        char baseline[64];
        (void)std::snprintf(measured, sizeof measured, "%.0f ms (%.0f-%.0f)", through.median, through.low,
                            through.high);
        (void)std::snprintf(baseline, sizeof baseline, "%.0f ms (%.0f-%.0f)", here.median, here.low, here.high);
        double const ratio = through.median / here.median;
        std::string const name = std::string(folder ? "unpack " : "decode ") + source.substr(source.rfind('/') + 1);
        if (folder) {
            std::printf("%-28s %-24s %-24s %-7.2f <= %.2f %s\n", name.c_str(), measured, baseline, ratio, GOAL,
                        ratio <= GOAL ? "met" : "NOT MET");
        } else {
            std::printf("%-28s %-24s %-24s %-7.2f -\n", name.c_str(), measured, baseline, ratio);
        }
    }
    extractor.Terminate(10000);
    return failures == 0 ? 0 : 1;
}
