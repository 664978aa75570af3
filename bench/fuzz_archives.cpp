// The archive fuzzer: small valid seeds of every format the reference
// worker reads, edited from one 64-bit seed per input (archive_mutation.h),
// each sent through a running worker by facades on threads of their own,
// into folder and file destinations, with every promise checked around it
// (fuzz_case.cpp). The files of the regression set go first, every run.
//
//   exextra_fuzz_archives [COUNT [RUN_SEED [FACADES]]] [--hang-limit=SECONDS] [--run=NAME] [--answers]
//                         [--without-regression-set]
//   exextra_fuzz_archives replay SEED     one input again, from its printed seed
//   exextra_fuzz_archives inputs COUNT [RUN_SEED]   each input's seed, origin, size, digest and
//                                         edits, and the digest of them all; nothing sent
//   exextra_fuzz_archives seeds           every seed as it is, into a folder: each one's answer
//
// Seeds are hexadecimal. The run's folder (run-RUN_SEED, or NAME) beside the
// program holds each facade's folders and, in kept/, every input that killed
// a worker or broke a promise. --answers prints each input's answer, to
// compare two builds' runs of one seed. --without-regression-set is for the
// tests of the fuzzer's own checks, whose workers break on purpose.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <exextra.h>

#include "bench_support.h"
#include "fuzz_files.h"
#include "fuzz_run.h"

namespace {

int const MOST_FACADES = 32;
// Once a hung worker is killed its request must come back; if it does not
// within this, the host itself hangs.
DWORD const HOST_GRACE_MILLISECONDS = 30000;

// The modes share these fields. In a replay run_seed holds the seed of the one input itself, not
// of a run, and in seeds mode count is 0, because nothing is generated.
struct Options {
    uint64_t count = 20000;
    uint64_t run_seed = 1;
    int facades = 8;
    DWORD hang_limit_milliseconds = 120000;
    std::wstring run_name;
    bool replay = false;
    bool list_inputs = false;
    bool seeds_only = false;
    bool print_answers = false;
    bool regression_set = true;
};

FacadeSlot* volatile slots_for_crash = nullptr;
int volatile slot_count_for_crash = 0;

// Reads the slots without a lock, as the crashed thread may hold one. Until main has published the
// slots the count is 0, so an earlier crash prints no inputs.
LONG WINAPI report_crash(EXCEPTION_POINTERS* exception)
{
    std::printf("CRASH: the host itself, exception %08lx; inputs in flight:", exception->ExceptionRecord->ExceptionCode);
    for (int index = 0; index < slot_count_for_crash; ++index) {
        FuzzCase const* const input = slots_for_crash[index].in_flight;
        if (input != nullptr) {
            std::printf(" %s %016llx", input->label.c_str(), static_cast<unsigned long long>(input->seed));
        }
    }
    std::printf("\nFAIL\n");
    std::fflush(stdout);
    return EXCEPTION_EXECUTE_HANDLER;
}

// Switches may stand anywhere, since they are taken out first and only the remaining words are
// read by position. False means that the usage text is to be printed.
bool parse_options(int argc, char** argv, Options& options)
{
    std::vector<char const*> positional;
    for (int index = 1; index < argc; ++index) {
        if (std::strncmp(argv[index], "--hang-limit=", 13) == 0) {
            options.hang_limit_milliseconds = static_cast<DWORD>(std::strtoul(argv[index] + 13, nullptr, 10) * 1000);
        } else if (std::strcmp(argv[index], "--without-regression-set") == 0) {
            options.regression_set = false;
        } else if (std::strcmp(argv[index], "--answers") == 0) {
            options.print_answers = true;
        } else if (std::strncmp(argv[index], "--run=", 6) == 0) {
            options.run_name = widen(argv[index] + 6);
        } else {
            positional.push_back(argv[index]);
        }
    }
    // The number of leading words to skip before COUNT. For "inputs 50 ff" it becomes 1, so count
    // is read from word 1 as 50 and run_seed from word 2 as 255.
    size_t at = 0;
    if (!positional.empty() && std::strcmp(positional[0], "replay") == 0) {
        options.replay = true;
        options.count = 1;
        options.facades = 1;
        if (positional.size() != 2) {
            return false;
        }
        options.run_seed = std::strtoull(positional[1], nullptr, 16);
        // Returns before the range checks at the end, so a replay is held only to its two words.
        return true;
    }
    if (positional.size() == 1 && std::strcmp(positional[0], "seeds") == 0) {
        options.seeds_only = true;
        // With no generated inputs the total is the number of seed cases alone, and one facade
        // keeps their answers in the order of the set.
        options.count = 0;
        options.facades = 1;
        return true;
    }
    if (!positional.empty() && std::strcmp(positional[0], "inputs") == 0) {
        options.list_inputs = true;
        at = 1;
    }
    if (positional.size() > at) {
        options.count = std::strtoull(positional[at], nullptr, 10);
    }
    if (positional.size() > at + 1) {
        options.run_seed = std::strtoull(positional[at + 1], nullptr, 16);
    }
    if (positional.size() > at + 2) {
        options.facades = std::atoi(positional[at + 2]);
    }
    // At most COUNT, RUN_SEED and FACADES may follow the skipped word. A facade count that is not
    // a number reads as 0 and is refused here.
    return positional.size() <= at + 3 && options.facades > 0 && options.facades <= MOST_FACADES
        && options.hang_limit_milliseconds > 0;
}

// Gives two cases for each file that can be read. A folder that cannot be listed is not an error
// here.
std::vector<FuzzCase> regression_cases(std::wstring const& folder, size_t group)
{
    std::vector<FuzzCase> cases;
    std::vector<FolderEntry> entries;
    (void)list_folder(folder, entries);
    // Sorted by name so that the cases have the same order in each run, whatever order the listing
    // gives.
    std::sort(entries.begin(), entries.end(),
              [](FolderEntry const& first, FolderEntry const& second) { return first.name < second.name; });
    for (FolderEntry const& entry : entries) {
        FuzzCase input;
        input.regression = true;
        input.group = group;
        input.label = utf8_of(entry.name);
        // The suffix starts at the first dot, not the last, so that "a.tar.gz" keeps ".tar.gz"
        // whole. A name without a dot gets an empty suffix.
        size_t const dot = input.label.find('.');
        input.suffix = dot == std::string::npos ? std::string() : input.label.substr(dot);
        if (!read_whole_file(folder + L"\\" + entry.name, input.bytes)) {
            continue;
        }
        // Each into a folder and into a file.
        for (bool const folder_destination : {true, false}) {
            input.folder = folder_destination;
            cases.push_back(input);
        }
    }
    return cases;
}

// Turns the unedited seeds into cases that take the place of the regression set, which is why they
// are marked as regression and main needs no separate loop for them. Each goes into a folder only.
std::vector<FuzzCase> seed_cases(SeedSet const& seeds)
{
    std::vector<FuzzCase> cases;
    for (size_t index = 0; index < seeds.seeds.size(); ++index) {
        ArchiveSeed const& seed = seeds.seeds[index];
        FuzzCase input;
        input.regression = true;
        // Finds the index of the seed's group name: with groups a, b and c, a seed of group b gets
        // 1. Without a match the field keeps its default.
        for (size_t group = 0; group < seeds.groups.size(); ++group) {
            input.group = seeds.groups[group] == seed.group ? group : input.group;
        }
        input.label = seed.group + " " + seed.variant;
        input.suffix = seed.suffix;
        input.folder = true;
        input.bytes = seed.wrap_in_gzip ? gzip_of(seed.bytes) : seed.bytes;
        input.steps = "as it is";
        cases.push_back(input);
    }
    return cases;
}

// Works from the seed set and one seed, with no other state, so a replay can build an input again
// from its printed seed. It also means that a changed seed set can give a different input for the
// same seed.
FuzzCase generated_case(SeedSet const& seeds, uint64_t seed)
{
    FuzzInput made = make_fuzz_input(seeds, seed);
    ArchiveSeed const& origin = seeds.seeds[made.seed_index];
    FuzzCase input;
    input.seed = seed;
    for (size_t group = 0; group < seeds.groups.size(); ++group) {
        input.group = seeds.groups[group] == origin.group ? group : input.group;
    }
    input.label = origin.group + " " + origin.variant;
    input.suffix = origin.suffix;
    input.folder = made.folder;
    // Moved, not copied, so made.bytes and made.steps must not be read after this point.
    input.bytes = std::move(made.bytes);
    input.steps = std::move(made.steps);
    return input;
}

// The destination goes into the starting value, so the same bytes sent to a folder and to a file
// have different digests.
uint64_t case_digest(FuzzCase const& input)
{
    return digest_of(input.bytes, 0xCBF29CE484222325ull ^ (input.folder ? 1 : 0));
}

bool make_folder(std::wstring const& path)
{
    return CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

// Each facade's folders, and the facade itself. The facades are made here,
// one after another, so that each one's handles are known: its workers carry
// them on their command lines.
bool prepare_facades(FuzzRun& run, std::vector<FacadeSlot>& slots, std::vector<std::unique_ptr<ExExtra>>& facades)
{
    for (size_t index = 0; index < slots.size(); ++index) {
        FacadeSlot& slot = slots[index];
        wchar_t name[16];
        (void)swprintf(name, 16, L"facade-%02u", static_cast<unsigned>(index));
        run.expect_in_run_folder(name);
        slot.number = static_cast<int>(index);
        slot.folder = run.run_folder + L"\\" + name;
        slot.input_folder = slot.folder + L"\\in";
        slot.output_folder = slot.folder + L"\\out";
        if (!make_folder(slot.folder) || !make_folder(slot.input_folder) || !make_folder(slot.output_folder)) {
            std::printf("cannot make the facade's folders under %s\nFAIL\n", utf8_of(slot.folder).c_str());
            return false;
        }
        // The facade's handles are those that are open after its construction and were not before:
        // with 4 and 8 before and 4, 8, 12 and 16 after, they are 12 and 16. This holds only while
        // no other thread opens handles, so it must be done before the watchdog and the facade
        // threads start.
        std::set<ULONG> const before = WorkerSpotter::open_handles();
        facades.emplace_back(new ExExtra);
        for (ULONG const value : WorkerSpotter::open_handles()) {
            if (before.count(value) == 0) {
                (void)slot.launch.facade_handles.insert(value);
            }
        }
        if (slot.launch.facade_handles.size() < 2) {
            std::printf("cannot tell the handles of facade %u\nFAIL\n", static_cast<unsigned>(index));
            return false;
        }
    }
    return true;
}

// Kills the worker of a request that takes longer than the limit, and ends
// the run when the host does not come back after that.
void watch_for_hangs(FuzzRun& run, std::vector<FacadeSlot>& slots, std::atomic<bool>& finished)
{
    while (!finished) {
        Sleep(250);
        double const now = now_milliseconds();
        std::lock_guard<std::mutex> guard(run.workers_lock);
        for (FacadeSlot& slot : slots) {
            // A started time of 0 means that the slot has no request under way.
            if (slot.started == 0 || now - slot.started < run.hang_limit_milliseconds) {
                continue;
            }
            if (slot.killed_for_hang) {
                // The grace counts from the start of the request, not from the kill. With the
                // default limit of 120000 ms the host must be back 150000 ms after the start.
                if (now - slot.started >= run.hang_limit_milliseconds + HOST_GRACE_MILLISECONDS) {
                    std::printf("HANG: the host did not come back after its worker was killed\nFAIL\n");
                    std::fflush(stdout);
                    ExitProcess(3);
                }
                continue;
            }
            // Marks the kill as done, so that later passes only wait for the host and do not
            // report or kill a second time.
            slot.killed_for_hang = true;
            HANDLE worker = slot.worker;
            DWORD exit_code = 0;
            // The handle noted in the slot may be missing or belong to a process that has already
            // exited. The spotter then looks for the worker by what is known of the slot's launch.
            if (worker == nullptr || (GetExitCodeProcess(worker, &exit_code) && exit_code != STILL_ACTIVE)) {
                worker = run.spotter.worker_of(slot.launch);
            }
            char limit[64];
            (void)std::snprintf(limit, sizeof limit, "a hang: no answer in %lu s",
                                static_cast<unsigned long>(run.hang_limit_milliseconds / 1000));
            // Reported before the kill, because once the worker is dead the request can return and
            // the slot can move on to another input.
            run.report_broken(*slot.in_flight, limit);
            // Without a worker to kill nothing would free the waiting thread, and main would wait
            // for it forever, so the run ends here.
            if (worker == nullptr || !TerminateProcess(worker, HANG_KILL_EXIT_CODE)) {
                std::printf("HANG: its worker cannot be found to be killed\nFAIL\n");
                std::fflush(stdout);
                ExitProcess(3);
            }
        }
    }
}

// Prints a line now and then, so that a long run shows it is moving.
void print_progress(FuzzRun& run, uint64_t total, double start, double& last_print)
{
    double const now = now_milliseconds();
    if (now - last_print < 30000) {
        return;
    }
    last_print = now;
    std::printf("progress: %llu of %llu inputs, %.1f inputs/s\n", static_cast<unsigned long long>(run.answered()),
                static_cast<unsigned long long>(total), 1000.0 * static_cast<double>(run.answered()) / (now - start));
    std::fflush(stdout);
}

// Two machines that print the same lines make the same inputs.
int print_inputs(SeedSet const& seeds, Options const& options)
{
    uint64_t digest = 0xCBF29CE484222325ull;
    for (uint64_t index = 0; index < options.count; ++index) {
        FuzzCase const input = generated_case(seeds, input_seed_of(options.run_seed, index));
        uint64_t const each = case_digest(input);
        std::printf("%016llx %s, %s, %zu bytes, %016llx: %s\n", static_cast<unsigned long long>(input.seed),
                    input.label.c_str(), input.folder ? "folder" : "file", input.bytes.size(),
                    static_cast<unsigned long long>(each), input.steps.c_str());
        digest = (digest ^ each) * 0x100000001B3ull;
    }
    std::printf("digest of the generated inputs %016llx\n", static_cast<unsigned long long>(digest));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    (void)SetUnhandledExceptionFilter(&report_crash);
    Options options;
    if (!parse_options(argc, argv, options)) {
        std::printf("usage: exextra_fuzz_archives [COUNT [RUN_SEED [FACADES]]] [--hang-limit=SECONDS] [--run=NAME] "
                    "[--answers] [--without-regression-set]\n"
                    "       exextra_fuzz_archives replay SEED\n"
                    "       exextra_fuzz_archives inputs COUNT [RUN_SEED]\n"
                    "       exextra_fuzz_archives seeds\n");
        return 2;
    }
    std::wstring const seed_folder = own_folder() + L"\\..\\fuzz-seeds\\";
    SeedSet seeds;
    std::string problem;
    if (!load_seed_set(seed_folder, seeds, problem)) {
        std::printf("%s\nFAIL\n", problem.c_str());
        return 1;
    }
    // Leaves before the run folder is touched, so listing the inputs of a run does not remove what
    // that run has kept.
    if (options.list_inputs) {
        return print_inputs(seeds, options);
    }
    // Chains names and bytes over all seeds in order, so a renamed, edited or moved seed shows in
    // the printed digest. Runs of one run seed are comparable only when this value agrees.
    uint64_t seed_digest = 0xCBF29CE484222325ull;
    for (ArchiveSeed const& seed : seeds.seeds) {
        seed_digest = digest_of(seed.bytes, digest_of(seed.group + seed.variant, seed_digest));
    }

    wchar_t default_name[48];
    (void)swprintf(default_name, 48, options.replay ? L"replay-%016llx" : L"run-%llx",
                   static_cast<unsigned long long>(options.run_seed));
    std::wstring const run_name = options.run_name.empty() ? default_name : options.run_name;
    FuzzRun run(seeds, own_folder() + L"\\" + run_name);
    run.hang_limit_milliseconds = options.hang_limit_milliseconds;
    unsigned links = 0;
    // The name depends on the seed or on --run, so repeating either one removes the earlier run's
    // folder with its kept inputs. Copy those elsewhere first if they are still needed.
    if (!remove_tree(run.run_folder, links) || !make_folder(run.run_folder)) {
        std::printf("cannot make a clean run folder %s%s\nFAIL\n", utf8_of(run.run_folder).c_str(),
                    links != 0 ? " (it holds links: remove it from outside)" : "");
        return 1;
    }
    run.snapshot_program_folder();

    // Seeds mode sends the unedited seeds, a replay or --without-regression-set sends nothing
    // ahead of the generated inputs, and any other run starts with the files in crashers.
    std::vector<FuzzCase> const regression = options.seeds_only ? seed_cases(seeds)
        : options.replay || !options.regression_set             ? std::vector<FuzzCase>()
                                                                : regression_cases(seed_folder + L"crashers", run.regression_group());
    if (options.replay) {
        std::printf("fuzz-archives: the input of seed %016llx again", static_cast<unsigned long long>(options.run_seed));
    } else {
        std::printf("fuzz-archives: %llu inputs, run seed %llx, %d facades", static_cast<unsigned long long>(options.count),
                    static_cast<unsigned long long>(options.run_seed), options.facades);
    }
    std::printf(", hang limit %lu s; %zu seeds in %zu formats (digest %016llx); regression set: %zu inputs\n",
                static_cast<unsigned long>(options.hang_limit_milliseconds / 1000), seeds.seeds.size(),
                seeds.groups.size(), static_cast<unsigned long long>(seed_digest), regression.size());
    std::fflush(stdout);

    // Sized once and never grown afterwards: the threads, the watchdog and the crash report all
    // hold pointers or references into it.
    std::vector<FacadeSlot> slots(static_cast<size_t>(options.facades));
    std::vector<std::unique_ptr<ExExtra>> facades;
    if (!prepare_facades(run, slots, facades)) {
        return 1;
    }
    // The pointer is set before the count, because the crash report takes a count above 0 to mean
    // that the pointer is usable.
    slots_for_crash = slots.data();
    slot_count_for_crash = options.facades;

    // One numbering covers both kinds of input. With 10 regression cases and a count of 20000 the
    // total is 20010: items 0 to 9 are the regression cases and item 10 is generated input 0.
    uint64_t const total = regression.size() + options.count;
    std::atomic<uint64_t> next_item{0};
    std::atomic<bool> finished{false};
    double const start = now_milliseconds();
    std::thread watchdog([&] { watch_for_hangs(run, slots, finished); });
    std::vector<std::thread> threads;
    for (FacadeSlot& slot : slots) {
        // The pointer is copied into the lambda, so each thread keeps its own slot while the loop
        // goes on to the next one.
        threads.emplace_back([&, slot_pointer = &slot] {
            ExExtra& facade = *facades[static_cast<size_t>(slot_pointer->number)];
            double last_print = start;
            // The shared counter hands out each item once, and a facade that is held up by a slow
            // input does not hold back the others.
            for (uint64_t item = next_item++; item < total; item = next_item++) {
                if (item < regression.size()) {
                    bool const answer = run_case(run, facade, *slot_pointer, regression[item]);
                    if (options.seeds_only) {
                        std::printf("%s: %s\n", regression[item].label.c_str(), answer ? "true" : "false");
                    }
                    continue;
                }
                uint64_t const index = item - regression.size();
                // A replay is given the finished input seed, so it must not be derived a second
                // time.
                uint64_t const seed = options.replay ? options.run_seed : input_seed_of(options.run_seed, index);
                FuzzCase const input = generated_case(run.seeds, seed);
                // The index goes along with the digest, since threads finish their inputs in no
                // fixed order.
                run.note_digest(index, case_digest(input));
                bool const answer = run_case(run, facade, *slot_pointer, input);
                if (options.replay) {
                    // A replayed input is kept whatever its answer was, not only when it breaks
                    // something.
                    std::printf("answer %s%s\n", answer ? "true" : "false", run.keep(input).c_str());
                }
                if (options.print_answers) {
                    std::printf("answer %016llx %s: %s\n", static_cast<unsigned long long>(seed), input.label.c_str(),
                                answer ? "true" : "false");
                }
                // Only the first facade's thread prints progress, so the lines are not repeated
                // for each facade and last_print needs no lock.
                if (slot_pointer->number == 0) {
                    print_progress(run, total, start, last_print);
                }
            }
            facade.Terminate(2000);
        });
    }
    // The watchdog must outlive these joins, as a hung worker is killed by it and the waiting
    // thread would otherwise never end.
    for (std::thread& thread : threads) {
        thread.join();
    }
    finished = true;
    watchdog.join();
    double const seconds = (now_milliseconds() - start) / 1000;

    run.print_summary(seconds);
    // Having no broken promise is not enough: an input that was never answered also fails the run.
    bool const passed = run.broken_count() == 0 && run.answered() == total;
    std::printf("%s\n", passed ? "PASS" : "FAIL");
    std::fflush(stdout);
    return passed ? 0 : 1;
}
