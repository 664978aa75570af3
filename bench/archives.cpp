// exextra_archives ROUNDS [--bsdtar PATH] folder:ARCHIVE|file:STREAM ...
//
// Each source through a running reference worker (exextra.dll and
// Brindlecot.exe beside this program) and through the same code of the
// reference worker run in this process, interleaved in turns, ROUNDS times
// each (a stream, which takes a second or so, three times as often): an
// archive unpacked into a new folder, a stream decoded into a new file, each
// run into a name of its own, all removed once the source is done. With
// --bsdtar, each archive is also unpacked by that bsdtar.exe, libarchive's
// own program built from the same sources, in the same rounds. The goals
// are the unpacking's; the streams' ratios are shown for scale. Then, for
// each archive, one more run in this process with its file calls timed says
// where the time goes.
// Prints the medians, and the median of the rounds' ratios (and their
// spread), which the goals judge; bench/run adds native tools beside them.
#include <windows.h>

#include <winternl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <exextra.h>

#include "bench_support.h"
#include "extract.h"
#include "handle.h"
#include "import_patch.h"
#include "unpack.h"

namespace {

double const GOAL = 1.05;
double const BSDTAR_GOAL = 1.0;

// Removes one run's output, file or folder.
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

// bsdtar.exe -x of `source` into the new folder `destination`, as a program
// of its own; names as the worker reads them.
bool with_bsdtar(std::string const& bsdtar, std::string const& source, std::string const& destination)
{
    if (!CreateDirectoryA(destination.c_str(), nullptr)) {
        return false;
    }
    std::string command = "\"" + bsdtar + "\" -x --options hdrcharset=UTF-8 -f \"" + source + "\" -C \"" + destination + "\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(bsdtar.c_str(), &command[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &startup, &process)) {
        return false;
    }
    DWORD exit_code = 1;
    bool const ended = WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0
                       && GetExitCodeProcess(process.hProcess, &exit_code);
    close_handle(process.hThread, nullptr);
    close_handle(process.hProcess, nullptr);
    return ended && exit_code == 0;
}

// Where an unpacking's time goes: the file calls of the worker's code in
// this process, each timed on the thread that makes it.
enum Phase { CREATE, WRITE, WAIT_FOR_SLOT, SET_TIME, FLUSH, CLOSE, PHASES };
char const* const PHASE_NAMES[] = {"create", "write", "wait for a closing thread", "set times", "flush", "close"};
std::atomic<long long> ticks[2][PHASES];
std::atomic<long> calls[2][PHASES];
DWORD unpacking_thread = 0;

class Timed {
public:
    explicit Timed(Phase phase) : phase(phase) { (void)QueryPerformanceCounter(&start); }
    ~Timed()
    {
        LARGE_INTEGER end;
        (void)QueryPerformanceCounter(&end);
        int const thread = GetCurrentThreadId() == unpacking_thread ? 0 : 1;
        ticks[thread][phase] += end.QuadPart - start.QuadPart;
        ++calls[thread][phase];
    }

private:
    Phase phase;
    LARGE_INTEGER start;
};

decltype(&NtCreateFile) real_create = nullptr;
decltype(&WriteFile) real_write = nullptr;
decltype(&SleepConditionVariableSRW) real_sleep = nullptr;
decltype(&SetFileTime) real_set_time = nullptr;
decltype(&FlushFileBuffers) real_flush = nullptr;
decltype(&CloseHandle) real_close = nullptr;

NTSTATUS NTAPI timed_create(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* status,
                            LARGE_INTEGER* size, ULONG file_attributes, ULONG share, ULONG disposition, ULONG options,
                            void* extended, ULONG extended_size)
{
    Timed timed(CREATE);
    return real_create(handle, access, attributes, status, size, file_attributes, share, disposition, options, extended,
                       extended_size);
}

BOOL WINAPI timed_write(HANDLE file, void const* data, DWORD size, DWORD* written, OVERLAPPED* overlapped)
{
    Timed timed(WRITE);
    return real_write(file, data, size, written, overlapped);
}

BOOL WINAPI timed_sleep(CONDITION_VARIABLE* condition, SRWLOCK* lock, DWORD milliseconds, ULONG flags)
{
    // Only the unpacking thread's waits are for a slot; the closers' are idle time.
    Timed timed(WAIT_FOR_SLOT);
    return real_sleep(condition, lock, milliseconds, flags);
}

BOOL WINAPI timed_set_time(HANDLE file, FILETIME const* created, FILETIME const* accessed, FILETIME const* written)
{
    Timed timed(SET_TIME);
    return real_set_time(file, created, accessed, written);
}

BOOL WINAPI timed_flush(HANDLE file)
{
    Timed timed(FLUSH);
    return real_flush(file);
}

BOOL WINAPI timed_close(HANDLE handle)
{
    Timed timed(CLOSE);
    return real_close(handle);
}

template <typename Function>
ImportPatch* patch(char const* dll, char const* name, Function replacement, Function& real)
{
    auto* const applied = new ImportPatch(GetModuleHandleW(nullptr), dll, name, reinterpret_cast<void const*>(replacement));
    real = applied->original<Function>();
    return applied;
}

// Two more unpackings of `source` in this process, the second with its file
// calls timed; the first, untimed, pays for the removals before.
void show_phases(std::string const& source)
{
    (void)in_process(true, source.c_str(), "phases-0\\");
    for (int thread = 0; thread < 2; ++thread) {
        for (int phase = 0; phase < PHASES; ++phase) {
            ticks[thread][phase] = 0;
            calls[thread][phase] = 0;
        }
    }
    unpacking_thread = GetCurrentThreadId();
    std::vector<ImportPatch*> const patches = {
        patch("ntdll.dll", "NtCreateFile", &timed_create, real_create),
        patch("kernel32.dll", "WriteFile", &timed_write, real_write),
        patch("kernel32.dll", "SleepConditionVariableSRW", &timed_sleep, real_sleep),
        patch("kernel32.dll", "SetFileTime", &timed_set_time, real_set_time),
        patch("kernel32.dll", "FlushFileBuffers", &timed_flush, real_flush),
        patch("kernel32.dll", "CloseHandle", &timed_close, real_close),
    };
    double const start = now_milliseconds();
    bool const done = in_process(true, source.c_str(), "phases-1\\");
    double const took = now_milliseconds() - start;
    for (ImportPatch* applied : patches) {
        delete applied;
    }
    remove_output(extended("phases-0"));
    remove_output(extended("phases-1"));
    LARGE_INTEGER frequency;
    (void)QueryPerformanceFrequency(&frequency);
    auto milliseconds = [&](int thread, int phase) {
        return static_cast<double>(ticks[thread][phase]) * 1000.0 / static_cast<double>(frequency.QuadPart);
    };
    double measured = 0;
    std::printf("  where the time goes, %s in one process: %.0f ms%s\n", source.substr(source.rfind('/') + 1).c_str(),
                took, done ? "" : " (FAILED)");
    std::printf("    unpacking thread:");
    for (int phase : {CREATE, WRITE, WAIT_FOR_SLOT, SET_TIME, FLUSH, CLOSE}) {
        if (calls[0][phase] > 0) {
            std::printf(" %s %.0f ms (%ld),", PHASE_NAMES[phase], milliseconds(0, phase), calls[0][phase].load());
            measured += milliseconds(0, phase);
        }
    }
    std::printf(" the rest (libarchive, decoding, the worker's own code) %.0f ms\n", took - measured);
    std::printf("    closing threads, together:");
    for (int phase : {SET_TIME, FLUSH, CLOSE}) {
        std::printf(" %s %.0f ms (%ld)%s", PHASE_NAMES[phase], milliseconds(1, phase), calls[1][phase].load(),
                    phase == CLOSE ? "\n" : ",");
    }
}

std::string spread_text(Spread const& spread)
{
    char text[64];
    (void)std::snprintf(text, sizeof text, "%.0f ms (%.0f-%.0f)", spread.median, spread.low, spread.high);
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::printf("usage: %s ROUNDS [--bsdtar PATH] folder:ARCHIVE|file:STREAM ...\n", argv[0]);
        return 2;
    }
    int const rounds = std::atoi(argv[1]);
    int first_source = 2;
    std::string bsdtar;
    if (std::strcmp(argv[2], "--bsdtar") == 0 && argc > 4) {
        bsdtar = argv[3];
        first_source = 4;
    }
    ExExtra extractor;
    // The worker's start is not what is measured.
    (void)extractor.extract_file("", "");
    std::printf("\n%-28s %-24s %-24s %-7s %s\n", "measure", "worker median (p10-p90)", "in one process", "ratio",
                "goal");
    int failures = 0;
    std::vector<std::string> archives;
    for (int index = first_source; index < argc; ++index) {
        std::string const argument = argv[index];
        bool const folder = argument.compare(0, 7, "folder:") == 0;
        std::string const source = argument.substr(argument.find(':') + 1);
        bool const with_program = folder && !bsdtar.empty();
        int const sides = with_program ? 3 : 2;
        // Every run writes where nothing was just removed: on a disk that
        // trims what is freed (a virtual one, say), writing over a tree
        // removed a moment ago took twice as long as writing into free space,
        // whichever side wrote. The untimed first run pays for what removing
        // the source before left behind.
        std::vector<std::string> outputs;
        auto next_output = [&] {
            outputs.push_back((folder ? "unpacked-" : "decoded-") + std::to_string(outputs.size()));
            return outputs.back();
        };
        (void)in_process(folder, source.c_str(), (next_output() + (folder ? "\\" : "")).c_str());
        std::vector<double> times[3];
        for (int round = 0; round < (folder ? rounds : 3 * rounds); ++round) {
            // Each round starts with the next side, so that none is always first.
            for (int step = 0; step < sides; ++step) {
                int const side = (round + step) % sides;
                std::string const output = next_output();
                std::string const destination = folder ? output + "\\" : output;
                double const start = now_milliseconds();
                bool const done = side == 0   ? extractor.extract_file(source.c_str(), destination.c_str())
                                  : side == 1 ? in_process(folder, source.c_str(), destination.c_str())
                                              : with_bsdtar(bsdtar, source, output);
                double const took = now_milliseconds() - start;
                if (!done) {
                    char const* const sides[] = {"through the worker", "in this process", "by bsdtar.exe"};
                    std::printf("FAIL: %s %s\n", source.c_str(), sides[side]);
                    ++failures;
                }
                times[side].push_back(took);
            }
        }
        for (std::string const& output : outputs) {
            remove_output(extended(output));
        }
        Spread const through = spread_of(times[0]);
        Spread const here = spread_of(times[1]);
        // Each round's two runs are moments apart and meet the machine alike:
        // the median of their ratios is steadier than a ratio of medians.
        auto ratio_of = [&](int other) {
            std::vector<double> ratios;
            for (size_t round = 0; round < times[0].size(); ++round) {
                ratios.push_back(times[0][round] / times[other][round]);
            }
            return spread_of(ratios);
        };
        Spread const ratios = ratio_of(1);
        double const ratio = ratios.median;
        std::string const name = std::string(folder ? "unpack " : "decode ") + source.substr(source.rfind('/') + 1);
        if (folder) {
            std::printf("%-28s %-24s %-24s %-7.2f <= %.2f %-7s (rounds %.2f-%.2f)\n", name.c_str(),
                        spread_text(through).c_str(), spread_text(here).c_str(), ratio, GOAL,
                        ratio <= GOAL ? "met" : "NOT MET", ratios.low, ratios.high);
            archives.push_back(source);
        } else {
            std::printf("%-28s %-24s %-24s %-7.2f -       (rounds %.2f-%.2f)\n", name.c_str(),
                        spread_text(through).c_str(), spread_text(here).c_str(), ratio, ratios.low, ratios.high);
        }
        if (with_program) {
            Spread const program = spread_of(times[2]);
            Spread const program_ratios = ratio_of(2);
            double const program_ratio = program_ratios.median;
            std::printf("%-28s %-24s %-24s %-7.2f <= %.2f %-7s (rounds %.2f-%.2f)\n", "  beside bsdtar.exe -x",
                        spread_text(through).c_str(), spread_text(program).c_str(), program_ratio, BSDTAR_GOAL,
                        program_ratio <= BSDTAR_GOAL ? "met" : "NOT MET", program_ratios.low, program_ratios.high);
        }
    }
    for (std::string const& source : archives) {
        show_phases(source);
    }
    extractor.Terminate(10000);
    return failures == 0 ? 0 : 1;
}
