// One run of the archive fuzzer: its inputs, its facades' folders and
// workers, and what it counts and reports.
#ifndef EXEXTRA_BENCH_FUZZ_RUN_H
#define EXEXTRA_BENCH_FUZZ_RUN_H

#include <windows.h>

#include <stdint.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "archive_mutation.h"
#include "worker_spotter.h"

// The exit code the fuzzer gives a worker it kills for a hang.
DWORD const HANG_KILL_EXIT_CODE = 0x4A4E47; // "HNG"

struct FuzzCase {
    bool regression = false; // a file of tests/archives/crashers/
    uint64_t seed = 0;       // a generated input's, which replays it
    size_t group = 0;        // what it is counted under
    std::string label;       // the seed's group and variant, or the regression file's name
    std::string suffix;
    bool folder = false;
    std::string bytes;
    std::string steps;
};

// A facade's own folders and worker.
struct FacadeSlot {
    int number = 0;
    std::wstring folder;        // holds `in` and `out` only
    std::wstring input_folder;  // the input, named as its seed is
    std::wstring output_folder; // the destination, and nothing else after a case
    // Guarded by FuzzRun::workers_lock: the watchdog reads them.
    HANDLE worker = nullptr;      // the last worker started, running or dead
    WorkerSpotter::Launch launch; // while a request starts the next one
    double started = 0;           // the request in flight's start, 0 when none
    FuzzCase const* in_flight = nullptr;
    bool killed_for_hang = false;
    // This facade's thread alone.
    std::vector<HANDLE> retired;  // dead workers, held until the next is found so that no new one takes their id
    bool leftovers_allowed = false; // a worker died in the last case: its temporary files may stay until this one
    FuzzCase previous;
};

class FuzzRun {
public:
    FuzzRun(SeedSet seeds, std::wstring run_folder);

    SeedSet const seeds;
    std::wstring const program_folder;
    std::wstring const run_folder;
    std::wstring const kept_folder;
    WorkerSpotter spotter;
    std::mutex workers_lock;
    DWORD hang_limit_milliseconds = 120000;

    // The names the run's folder and the program's folder may hold.
    void expect_in_run_folder(std::wstring const& name);
    void snapshot_program_folder();
    // Reports and removes what appeared in either folder.
    void check_shared_folders(FuzzCase const& input);

    size_t regression_group() const { return seeds.groups.size(); }
    std::string group_name(size_t group) const;

    void count_answer(FuzzCase const& input, bool answer);
    void count_unseen_launch();
    void report_death(FuzzCase const& input, DWORD exit_code);
    void report_broken(FuzzCase const& input, std::string const& what);
    void note_digest(uint64_t index, uint64_t digest);
    // Writes the input into kept/, named for its format and seed; says where.
    std::string keep(FuzzCase const& input);

    uint64_t answered() const { return answered_count; }
    size_t broken_count();
    // The summary: inputs by format and destination, answers, deaths by
    // exit code, broken promises, inputs per second.
    void print_summary(double seconds);

private:
    struct GroupCounts {
        uint64_t inputs[2] = {0, 0}; // file, folder destinations
        uint64_t trues[2] = {0, 0};
        uint64_t deaths = 0;
    };

    std::string describe(FuzzCase const& input) const;

    std::mutex report_lock;
    std::vector<GroupCounts> counts;
    std::map<DWORD, std::map<size_t, uint64_t>> deaths; // by exit code, by group
    std::vector<std::string> broken;
    std::vector<uint64_t> digests;
    std::set<std::wstring> run_folder_names;
    std::set<std::wstring> program_folder_names;
    std::atomic<uint64_t> answered_count{0};
    uint64_t unseen_launches = 0;
};

// Sends one input through `facade` and checks every promise around it; the answer.
class ExExtra;
bool run_case(FuzzRun& run, ExExtra& facade, FacadeSlot& slot, FuzzCase const& input);

// The name of a worker exit code: the serve loop's, the system's, the fuzzer's own.
std::string exit_code_name(DWORD exit_code);

#endif
