/*
 * Gathers what the facades' threads report during a run, prints deaths and broken promises as they
 * come, and sums everything up at the end. The tallies are guarded by report_lock, the sets of
 * expected names by workers_lock. check_shared_folders holds workers_lock while report_broken
 * takes report_lock, so code holding report_lock must not ask for workers_lock. Neither mutex is
 * recursive: describe and keep run with report_lock held and must not take it themselves.
 */
#include "fuzz_run.h"

#include <cstdio>

#include "bench_support.h"
#include "fuzz_files.h"
#include "serve.h"

namespace {

// Upper case on both sides, when a name is stored and when it is looked up, makes the sets of
// names ignore case as Windows file names do.
std::wstring folded(std::wstring name)
{
    if (!name.empty()) {
        (void)CharUpperBuffW(&name[0], static_cast<DWORD>(name.size()));
    }
    return name;
}

} // namespace

std::string exit_code_name(DWORD exit_code)
{
    struct Named {
        DWORD code;
        char const* name;
    };
    // Searched from the top, so the first entry wins if two codes are ever equal.
    static Named const NAMES[] = {
        {WORKER_EXIT_STOPPED, "stopped"},
        {WORKER_EXIT_HOST_ENDED, "host ended"},
        {WORKER_EXIT_PIPE_BROKEN, "pipe broken"},
        {WORKER_EXIT_BAD_STREAM, "bad stream"},
        {WORKER_EXIT_NO_RESOURCES, "no resources"},
        {WORKER_EXIT_CRASHED, "crashed"},
        {WORKER_EXIT_INVALID_HANDLE, "invalid handle"},
        {WORKER_EXIT_STALLED, "stalled"},
        {WORKER_EXIT_TERMINATE_CALLED, "terminate called"},
        {WORKER_EXIT_ABORT_CALLED, "abort called"},
        {WORKER_EXIT_PURE_CALL, "pure call"},
        {WORKER_EXIT_INVALID_PARAMETER, "invalid parameter"},
        {WORKER_EXIT_BAD_COMMAND_LINE, "bad command line"},
        {0xC0000005, "access violation, not caught"},
        {0xC00000FD, "stack overflow, not caught"},
        {0xC0000374, "heap corruption"},
        {0xC0000409, "fast fail"},
        {HANG_KILL_EXIT_CODE, "killed by the fuzzer after a hang"},
    };
    // Codes below 256 are printed in decimal, larger ones as eight hexadecimal digits:
    // HANG_KILL_EXIT_CODE becomes "0x004A4E47 (killed by the fuzzer after a hang)". The longest
    // number takes 10 characters and a terminator.
    char number[16];
    (void)std::snprintf(number, sizeof number, exit_code < 256 ? "%lu" : "0x%08lX", static_cast<unsigned long>(exit_code));
    for (Named const& named : NAMES) {
        if (named.code == exit_code) {
            return std::string(number) + " (" + named.name + ")";
        }
    }
    // A code without a name is given as its number alone.
    return number;
}

// Members are initialised in the order the class declares them, not the order written here.
// kept_folder reads run_folder and counts reads seeds, so both must stay declared after what they
// read. The extra element of counts belongs to the regression set, whose index is
// regression_group().
FuzzRun::FuzzRun(SeedSet seeds_to_use, std::wstring run_folder_path)
    : seeds(std::move(seeds_to_use)),
      program_folder(own_folder()),
      run_folder(std::move(run_folder_path)),
      kept_folder(run_folder + L"\\kept"),
      spotter(L"Brindlecot.exe"),
      counts(seeds.groups.size() + 1)
{
    // Expected from the start, although keep creates the folder only when it first has something
    // to store; otherwise check_shared_folders would remove the kept inputs.
    expect_in_run_folder(L"kept");
}

// Takes no lock itself. Once cases are running the caller must hold workers_lock, as quarantine
// does.
void FuzzRun::expect_in_run_folder(std::wstring const& name)
{
    (void)run_folder_names.insert(folded(name));
}

// Must run before the first check_shared_folders, which reports and deletes whatever in the
// program's folder is not in this set.
void FuzzRun::snapshot_program_folder()
{
    std::vector<FolderEntry> entries;
    (void)list_folder(program_folder, entries);
    for (FolderEntry const& entry : entries) {
        (void)program_folder_names.insert(folded(entry.name));
    }
}

void FuzzRun::check_shared_folders(FuzzCase const& input)
{
    // Held over both listings and the removals. quarantine registers a name under the same lock
    // before it moves the folder there, so a quarantined folder is never seen here as unexpected,
    // and two threads do not report the same entry.
    std::lock_guard<std::mutex> guard(workers_lock);
    std::wstring const folders[] = {run_folder, program_folder};
    std::set<std::wstring> const* const expected[] = {&run_folder_names, &program_folder_names};
    for (int index = 0; index < 2; ++index) {
        std::vector<FolderEntry> entries;
        if (!list_folder(folders[index], entries)) {
            report_broken(input, "the folder " + utf8_of(folders[index]) + " cannot be listed");
            continue;
        }
        for (FolderEntry const& entry : entries) {
            if (expected[index]->count(folded(entry.name)) != 0) {
                continue;
            }
            // The entry is charged to the case whose check finds it first. With several facades at
            // work, another one's case may have created it.
            report_broken(input, "created outside the destination: " + utf8_of(folders[index] + L"\\" + entry.name));
            // Removed so that later cases do not report it again. A link in it is left in place.
            unsigned links = 0;
            (void)remove_tree(folders[index] + L"\\" + entry.name, links);
        }
    }
}

std::string FuzzRun::group_name(size_t group) const
{
    // The index just past the seeds' groups is the regression set's.
    return group < seeds.groups.size() ? seeds.groups[group] : "regression set";
}

std::string FuzzRun::describe(FuzzCase const& input) const
{
    std::string const destination = std::string(", ") + (input.folder ? "folder" : "file") + " destination";
    if (input.regression) {
        return input.label + " of the regression set" + destination;
    }
    // All 16 digits are printed, leading zeros included: seed 0x1f reads 000000000000001f. The
    // text takes 57 characters, so the buffer has room to spare.
    char seed[80];
    (void)std::snprintf(seed, sizeof seed, "; replay: bench/run fuzz-archives replay %016llx",
                        static_cast<unsigned long long>(input.seed));
    return input.label + destination + ", edits: " + input.steps + seed;
}

// Each input that killed a worker or broke a promise, and a replayed one;
// regression files are kept already.
std::string FuzzRun::keep(FuzzCase const& input)
{
    if (input.regression) {
        return std::string();
    }
    char seed[24];
    (void)std::snprintf(seed, sizeof seed, "-%016llx", static_cast<unsigned long long>(input.seed));
    // Group, seed and suffix make the name: a group "tar" with seed 0x2a and suffix ".tar" gives
    // "tar-000000000000002a.tar". The same input kept again therefore replaces its own copy.
    std::wstring const name = widen(group_name(input.group) + seed + input.suffix);
    (void)CreateDirectoryW(kept_folder.c_str(), nullptr);
    // A failure to create the folder, which is usual when it exists already, is ignored above; if
    // it matters, this write fails and says so.
    if (!write_whole_file(kept_folder + L"\\" + name, input.bytes)) {
        return "; it could not be kept";
    }
    return "; kept as " + utf8_of(kept_folder + L"\\" + name);
}

void FuzzRun::count_answer(FuzzCase const& input, bool answer)
{
    std::lock_guard<std::mutex> guard(report_lock);
    // input.group has to be a seed group's index or regression_group(), as the index is not
    // checked.
    GroupCounts& group = counts[input.group];
    ++group.inputs[input.folder ? 1 : 0];
    group.trues[input.folder ? 1 : 0] += answer ? 1 : 0;
    // Atomic, so that answered() can read it without the lock.
    ++answered_count;
}

void FuzzRun::count_unseen_launch()
{
    std::lock_guard<std::mutex> guard(report_lock);
    ++unseen_launches;
}

void FuzzRun::report_death(FuzzCase const& input, DWORD exit_code)
{
    std::lock_guard<std::mutex> guard(report_lock);
    // Each death is entered twice, by group for the table and by exit code for the list below it,
    // so both add up to the same total.
    ++counts[input.group].deaths;
    ++deaths[exit_code][input.group];
    std::printf("DEATH: exit code %s: %s%s\n", exit_code_name(exit_code).c_str(), describe(input).c_str(),
                keep(input).c_str());
    // Flushed at once, so the line is not lost in a buffer if the fuzzer itself ends early.
    std::fflush(stdout);
}

void FuzzRun::report_broken(FuzzCase const& input, std::string const& what)
{
    std::lock_guard<std::mutex> guard(report_lock);
    // The stored line leaves out where the input was kept; that appears only in the line printed
    // now.
    std::string const line = what + ": " + describe(input);
    broken.push_back(line);
    std::printf("BROKEN: %s%s\n", line.c_str(), keep(input).c_str());
    std::fflush(stdout);
}

void FuzzRun::note_digest(uint64_t index, uint64_t digest)
{
    std::lock_guard<std::mutex> guard(report_lock);
    // Digests may arrive in any order. If index 5 comes first, the list grows to 6 and entries 0
    // to 4 stay 0 until they are noted.
    if (digests.size() <= index) {
        digests.resize(index + 1);
    }
    digests[index] = digest;
}

size_t FuzzRun::broken_count()
{
    std::lock_guard<std::mutex> guard(report_lock);
    return broken.size();
}

void FuzzRun::print_summary(double seconds)
{
    std::lock_guard<std::mutex> guard(report_lock);
    uint64_t inputs = 0;
    uint64_t trues = 0;
    uint64_t died = 0;
    std::printf("%-16s %8s %6s %6s %8s %6s %6s %7s\n", "inputs by format", "folder", "true", "false", "file", "true",
                "false", "deaths");
    for (size_t group = 0; group < counts.size(); ++group) {
        GroupCounts const& count = counts[group];
        // A group without inputs gets no row.
        if (count.inputs[0] + count.inputs[1] == 0) {
            continue;
        }
        // Folder counts are printed first although they have index 1. The false column is the
        // inputs less the trues.
        std::printf("%-16s %8llu %6llu %6llu %8llu %6llu %6llu %7llu\n", group_name(group).c_str(),
                    static_cast<unsigned long long>(count.inputs[1]), static_cast<unsigned long long>(count.trues[1]),
                    static_cast<unsigned long long>(count.inputs[1] - count.trues[1]),
                    static_cast<unsigned long long>(count.inputs[0]), static_cast<unsigned long long>(count.trues[0]),
                    static_cast<unsigned long long>(count.inputs[0] - count.trues[0]),
                    static_cast<unsigned long long>(count.deaths));
        inputs += count.inputs[0] + count.inputs[1];
        trues += count.trues[0] + count.trues[1];
        died += count.deaths;
    }
    // Each step depends on the one before, so the order counts. The digests are taken by input
    // index, which makes the result independent of how the threads interleaved.
    uint64_t digest = 0xCBF29CE484222325ull;
    for (uint64_t const each : digests) {
        digest = (digest ^ each) * 0x100000001B3ull;
    }
    std::printf("answers: %llu true, %llu false; digest of the generated inputs %016llx\n",
                static_cast<unsigned long long>(trues), static_cast<unsigned long long>(inputs - trues),
                static_cast<unsigned long long>(digest));
    std::printf("worker deaths by exit code: %llu\n", static_cast<unsigned long long>(died));
    for (auto const& code : deaths) {
        uint64_t total = 0;
        std::string by_group;
        for (auto const& group : code.second) {
            total += group.second;
            // Builds a list such as "tar 3, zip 1", in the order of the group indices.
            by_group += (by_group.empty() ? "" : ", ") + group_name(group.first) + " "
                + std::to_string(static_cast<unsigned long long>(group.second));
        }
        std::printf("  %s: %llu (%s)\n", exit_code_name(code.first).c_str(), static_cast<unsigned long long>(total),
                    by_group.c_str());
    }
    if (unseen_launches != 0) {
        std::printf("launches whose worker was never seen (its exit code unknown): %llu\n",
                    static_cast<unsigned long long>(unseen_launches));
    }
    std::printf("broken promises: %llu\n", static_cast<unsigned long long>(broken.size()));
    for (std::string const& line : broken) {
        std::printf("  %s\n", line.c_str());
    }
    // A run of zero seconds prints a rate of 0 instead of dividing by it.
    std::printf("%llu inputs in %.1f s: %.1f inputs/s\n", static_cast<unsigned long long>(inputs), seconds,
                seconds > 0 ? static_cast<double>(inputs) / seconds : 0.0);
    std::fflush(stdout);
}
