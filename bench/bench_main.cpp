// The library against its bare baseline, measured in one run, interleaved:
// round trip, launch beyond the pause, scaling over threads, idle cost. The
// worker confines itself at its start, as workers on the serve loop do; the
// cost of that is shown beside the launch.
// Prints one table. Arguments: [quick] for a short run that checks the
// program, not the figures.
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <exextra.h>

#include "bench_support.h"
#include "handle.h"
#include "handle_count.h"
#include "import_patch.h"

namespace {

// Milliseconds that launch() takes off the library's times and not off the bare link's, whose
// launch has no such pause. It must follow the library's pause, or the ratio would compare waiting
// instead of work.
constexpr double LAUNCH_PAUSE = 2000.0;

// How much each measurement repeats; the window is in milliseconds. The quick run fills the fields
// by position, so their order matters there.
struct Settings {
    int round_trips = 4000;
    int launches = 12;
    int scaling_rounds = 7;
    double scaling_window = 500.0;
};

// One finished line of the table. A ratio of 0 stands for none and prints as a dash. The goal is
// only text: the bound itself is tested where the row is made, so the two must be changed
// together.
struct Row {
    std::string name;
    std::string library;
    std::string bare;
    double ratio;
    std::string goal;
    bool met;
};

std::string format(char const* pattern, ...)
{
    // Longer results are cut to 255 characters.
    char text[256];
    va_list values;
    va_start(values, pattern);
    (void)std::vsnprintf(text, sizeof text, pattern, values);
    va_end(values);
    return text;
}

// Spreads are kept in milliseconds and scaled just for display: 0.0123 with a scale of 1000 and
// the unit us shows as 12.3 us.
std::string show(Spread const& spread, char const* unit, double scale = 1.0)
{
    return format("%.3g %s (%.3g-%.3g)", spread.median * scale, unit, spread.low * scale, spread.high * scale);
}

// Filled by round_trip() and printed by main() below the table, so round_trip() has to run first.
Spread liveness_check = {0, 0, 0};

Row round_trip(Settings const& settings, ExExtra& facade, BareLink& bare)
{
    std::vector<double> library;
    std::vector<double> baseline;
    DWORD value = 0;
    bool all_right = true;
    // The 200 rounds below zero warm up both sides. Their times are dropped, but a failed request
    // among them still counts against the row.
    for (int index = -200; index < settings.round_trips; ++index) {
        // Alternating the order keeps a drift of the machine from favouring one side.
        for (int side = 0; side < 2; ++side) {
            // Even rounds begin with the library, odd ones with the bare link. This holds for
            // negative indexes too, since -199 % 2 is -1 and so not 0.
            bool const library_side = (side == 0) == (index % 2 == 0);
            double const start = now_milliseconds();
            bool const answered = library_side ? facade.extract_file("ok", "out") : bare.exchange(value);
            double const elapsed = now_milliseconds() - start;
            all_right = all_right && answered;
            if (index >= 0) {
                (library_side ? library : baseline).push_back(elapsed);
            }
        }
    }
    // What the library does beyond the bare exchange, timed alone.
    std::vector<double> liveness;
    for (int index = 0; index < settings.round_trips; ++index) {
        double const start = now_milliseconds();
        // The call stands before the && so that it is made, and timed, even after an earlier
        // failure.
        all_right = bare.worker_running() && all_right;
        liveness.push_back(now_milliseconds() - start);
    }
    liveness_check = spread_of(liveness);
    Spread const library_spread = spread_of(library);
    Spread const bare_spread = spread_of(baseline);
    double const ratio = library_spread.median / bare_spread.median;
    return {"round trip (request in 4+8 bytes, reply read 4+8)", show(library_spread, "us", 1000),
            show(bare_spread, "us", 1000), ratio,
            "<= 1.10", all_right && ratio <= 1.10};
}

Row launch(Settings const& settings, ExExtra& facade, BareLink& bare)
{
    std::vector<double> library;
    std::vector<double> baseline;
    DWORD value = 0;
    bool all_right = true;
    for (int index = 0; index < settings.launches; ++index) {
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (index % 2 == 0)) {
                // Ending the old worker stays outside the timed part, so the request below pays
                // for a new worker's start and its first reply. Without this it would be a plain
                // round trip.
                facade.Terminate(0);
                double const start = now_milliseconds();
                all_right = facade.extract_file("ok", "out") && all_right;
                // A launch of 2035 ms counts as 35 ms, the part that can be compared with the bare
                // link.
                library.push_back(now_milliseconds() - start - LAUNCH_PAUSE);
            } else {
                bare.stop();
                double const start = now_milliseconds();
                all_right = bare.launch() && bare.exchange(value) && all_right;
                baseline.push_back(now_milliseconds() - start);
            }
        }
    }
    Spread const library_spread = spread_of(library);
    Spread const bare_spread = spread_of(baseline);
    double const ratio = library_spread.median / bare_spread.median;
    return {"launch - 2000 ms (to the first reply)", show(library_spread, "ms"), show(bare_spread, "ms"), ratio,
            "<= 1.10",
            all_right && ratio <= 1.10};
}

// The same worker with its confinement and without, both through the bare
// link: what confining itself adds to a worker's launch.
Row confinement_launch(Settings const& settings, BareLink& bare)
{
    std::vector<double> confined;
    std::vector<double> plain;
    DWORD value = 0;
    bool all_right = true;
    for (int index = 0; index < settings.launches; ++index) {
        for (int side = 0; side < 2; ++side) {
            bool const confined_side = (side == 0) == (index % 2 == 0);
            bare.stop();
            double const start = now_milliseconds();
            // The time runs up to the first answered exchange, so it covers confinement done at
            // any point before that reply. The program's name is the only difference between the
            // sides.
            all_right = bare.launch(confined_side ? L"Brindlecot.exe" : L"proof_worker.exe") && bare.exchange(value)
                        && all_right;
            (confined_side ? confined : plain).push_back(now_milliseconds() - start);
        }
    }
    // The link goes on with the benchmark's worker.
    bare.stop();
    // scaling() later sends requests over this same link, so a failed relaunch marks the row as
    // not met.
    all_right = bare.launch() && all_right;
    Spread const confined_spread = spread_of(confined);
    Spread const plain_spread = spread_of(plain);
    return {"launch, worker confined (left) / unconfined (right)", show(confined_spread, "ms"),
            show(plain_spread, "ms"), confined_spread.median / plain_spread.median, "-", all_right};
}

// The confinement alone, timed inside fresh processes; each exits with the
// microseconds it took.
Spread confinement_cost(int runs)
{
    std::vector<double> costs;
    std::wstring const program = own_folder() + L"\\exextra_confinement_cost.exe";
    for (int run = 0; run < runs; ++run) {
        // Built anew for each run because CreateProcessW may write into the buffer it is given.
        std::wstring command_line = L"\"" + program + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        if (!CreateProcessW(program.c_str(), &command_line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                            nullptr, &startup, &process)) {
            continue;
        }
        DWORD microseconds = 0;
        // A process that fails to start or takes longer than 30 seconds adds no cost, so the
        // spread covers only the runs that gave a figure.
        if (WaitForSingleObject(process.hProcess, 30000) == WAIT_OBJECT_0
            && GetExitCodeProcess(process.hProcess, &microseconds)) {
            // An exit code of 1500 becomes 1.5 ms, the unit that spreads are kept in.
            costs.push_back(microseconds / 1000.0);
        }
        close_handle(process.hThread, nullptr);
        close_handle(process.hProcess, nullptr);
    }
    // Zeros stand for no result at all, so spread_of() is not asked about an empty list.
    return costs.empty() ? Spread{0, 0, 0} : spread_of(costs);
}

// Requests per second of `count` links, each on a thread of its own.
template <typename Request>
double aggregate_rate(int count, double window, Request request)
{
    // Three flags pace the run: each thread reports itself ready, all spin until go, and then they
    // send requests until stop. Starting the threads thus stays outside the measured window.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    // Sized before the threads start, so that no element moves while they run. Each thread writes
    // only its own, and the sum is read after the joins.
    std::vector<long> done(static_cast<size_t>(count), 0);
    std::vector<std::thread> threads;
    for (int index = 0; index < count; ++index) {
        // The index is captured by value, as the loop goes on changing it while the thread runs.
        threads.emplace_back([&, index] {
            ++ready;
            while (!go) {
                std::this_thread::yield();
            }
            long requests = 0;
            while (!stop) {
                // A failed request is not counted, but the thread carries on, so failures show up
                // as a lower rate.
                requests += request(index) ? 1 : 0;
            }
            done[static_cast<size_t>(index)] = requests;
        });
    }
    while (ready < count) {
        std::this_thread::yield();
    }
    double const start = now_milliseconds();
    go = true;
    Sleep(static_cast<DWORD>(window));
    stop = true;
    // Taken rather than the nominal window because Sleep() can overrun. Requests under way at the
    // stop still count, at most one for each thread. Two threads with 5000 requests each in 500 ms
    // give 20000 a second.
    double const elapsed = now_milliseconds() - start;
    for (std::thread& thread : threads) {
        thread.join();
    }
    long total = 0;
    for (long requests : done) {
        total += requests;
    }
    return 1000.0 * static_cast<double>(total) / elapsed;
}

std::vector<Row> scaling(Settings const& settings, std::vector<std::unique_ptr<ExExtra>>& facades,
                         std::vector<std::unique_ptr<BareLink>>& bare_links)
{
    std::vector<int> counts;
    int const cores = static_cast<int>(facades.size());
    // Powers of two below the number of links, then that number itself: 12 gives 1, 2, 4, 8, 12,
    // and 8 gives 1, 2, 4, 8. The first count is 1, which sets the single rates that later
    // efficiencies divide by.
    for (int count = 1; count < cores; count *= 2) {
        counts.push_back(count);
    }
    counts.push_back(cores);
    std::vector<Row> rows;
    double library_single = 0;
    double bare_single = 0;
    for (int count : counts) {
        std::vector<double> library;
        std::vector<double> baseline;
        for (int round = 0; round < settings.scaling_rounds; ++round) {
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == (round % 2 == 0)) {
                    library.push_back(aggregate_rate(count, settings.scaling_window, [&](int index) {
                        // Thread number index uses link number index, so no two threads share a
                        // link.
                        return facades[static_cast<size_t>(index)]->extract_file("ok", "out");
                    }));
                } else {
                    baseline.push_back(aggregate_rate(count, settings.scaling_window, [&](int index) {
                        DWORD value = 0;
                        return bare_links[static_cast<size_t>(index)]->exchange(value);
                    }));
                }
            }
        }
        double const library_rate = spread_of(library).median;
        double const bare_rate = spread_of(baseline).median;
        if (count == 1) {
            library_single = library_rate;
            bare_single = bare_rate;
        }
        // These are rates, so more is better and the goal is a lower bound, unlike the time
        // ratios. Efficiency compares a side with itself: 20000 a second on one thread and 60000
        // on four give 0.75.
        double const ratio = library_rate / bare_rate;
        rows.push_back({format("scaling, %d thread%s: requests/s (efficiency)", count, count == 1 ? "" : "s"),
                        format("%.0f (%.2f)", library_rate, library_rate / (count * library_single)),
                        format("%.0f (%.2f)", bare_rate, bare_rate / (count * bare_single)), ratio, ">= 0.90",
                        ratio >= 0.90});
    }
    return rows;
}

// Counting stand-ins for the DLL's allocation and mapping imports.
std::atomic<long> allocations{0};
std::atomic<long> allocated_bytes{0};
std::atomic<long> views{0};
ImportPatch* malloc_patch = nullptr;
ImportPatch* calloc_patch = nullptr;
ImportPatch* heap_patch = nullptr;
ImportPatch* view_patch = nullptr;

// Must match the calling convention and signature of the function it replaces, as the DLL calls it
// directly. Only the DLL's own imports are patched, so a HeapAlloc that msvcrt makes beneath
// malloc is not counted a second time.
void* __cdecl counting_malloc(size_t size)
{
    ++allocations;
    allocated_bytes += static_cast<long>(size);
    return malloc_patch->original<void*(__cdecl*)(size_t)>()(size);
}

void* __cdecl counting_calloc(size_t count, size_t size)
{
    ++allocations;
    allocated_bytes += static_cast<long>(count * size);
    return calloc_patch->original<void*(__cdecl*)(size_t, size_t)>()(count, size);
}

LPVOID WINAPI counting_heap_alloc(HANDLE heap, DWORD flags, SIZE_T size)
{
    ++allocations;
    allocated_bytes += static_cast<long>(size);
    return heap_patch->original<decltype(&HeapAlloc)>()(heap, flags, size);
}

LPVOID WINAPI counting_map_view(HANDLE mapping, DWORD access, DWORD high, DWORD low, SIZE_T size)
{
    ++views;
    return view_patch->original<decltype(&MapViewOfFile)>()(mapping, access, high, low, size);
}

// Views of file mappings in this process: one region each, counted at its start.
long count_mapped_regions()
{
    long regions = 0;
    MEMORY_BASIC_INFORMATION region;
    auto* address = static_cast<unsigned char*>(nullptr);
    while (VirtualQuery(address, &region, sizeof region) == sizeof region) {
        // A view whose pages differ in protection shows up as several regions with one allocation
        // base, so only the region at that base counts. Loaded modules are MEM_IMAGE and stay out.
        if (region.State == MEM_COMMIT && region.Type == MEM_MAPPED && region.AllocationBase == region.BaseAddress) {
            ++regions;
        }
        auto* const following = static_cast<unsigned char*>(region.BaseAddress) + region.RegionSize;
        // Stops the walk if the next address wraps round at the top of the address space, which
        // would otherwise begin it again.
        if (following <= address) {
            break;
        }
        address = following;
    }
    return regions;
}

Row idle_cost()
{
    // The first facade of the process, made earlier, also made the host handle.
    long const handles_before = count_process_handles();
    long const regions_before = count_mapped_regions();
    ExExtra* facade = nullptr;
    {
        ImportPatch malloc_import(exextra_module(), "msvcrt.dll", "malloc",
                                  reinterpret_cast<void const*>(&counting_malloc));
        ImportPatch calloc_import(exextra_module(), "msvcrt.dll", "calloc",
                                  reinterpret_cast<void const*>(&counting_calloc));
        ImportPatch heap_import(exextra_module(), "KERNEL32.dll", "HeapAlloc",
                                reinterpret_cast<void const*>(&counting_heap_alloc));
        ImportPatch view_import(exextra_module(), "KERNEL32.dll", "MapViewOfFile",
                                reinterpret_cast<void const*>(&counting_map_view));
        // Set before the facade is made, whose allocations and mapping are the calls to be
        // counted.
        malloc_patch = &malloc_import;
        calloc_patch = &calloc_import;
        heap_patch = &heap_import;
        view_patch = &view_import;
        facade = new ExExtra();
        // Calls through an import that was not patched go uncounted, so the figures would be too
        // low to judge.
        if (!malloc_import.applied() || !heap_import.applied() || !view_import.applied()) {
            std::printf("warning: an import of the DLL could not be patched\n");
        }
    }
    // The facade must still exist here, as its open handles and its view are the difference. Both
    // counts are for the whole process, so no other thread may open or close handles or views
    // meanwhile.
    long const handles = count_process_handles() - handles_before;
    long const regions = count_mapped_regions() - regions_before;
    (void)facade;
    // Exact figures, not upper limits: one allocation fewer fails the row just as one more does.
    bool const met = allocations == 1 && handles == 2 && views == 1 && regions == 1;
    return {"idle facade: allocations, handles, views", format("%ld (%ld B), %ld, %ld (%ld region)",
            allocations.load(), allocated_bytes.load(), handles, views.load(), regions),
            "goal: 1, 2, 1", 0, "1 link, 2, 1", met};
}

// How long a worker outlives a host that returns without Terminate.
Row host_end_delay(int repetitions)
{
    std::vector<double> delays;
    for (int index = 0; index < repetitions; ++index) {
        // Process ID and index keep the name apart from other runs and repetitions, so no host
        // finds an older mapping with a worker's ID already in it.
        std::string const name = "exextra-bench-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(index);
        // Memory backed by the paging file starts as zeros, so a zero in the first slot means that
        // no worker's ID has arrived yet.
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
        auto* slots = static_cast<LONG volatile*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
        std::wstring command_line = L"\"" + own_folder() + L"\\proof_host.exe\" exit "
            + std::wstring(name.begin(), name.end());
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION host = {};
        if (slots != nullptr && CreateProcessW(nullptr, &command_line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                                               nullptr, nullptr, &startup, &host)) {
            HANDLE worker = nullptr;
            // Polls about once a millisecond until the worker is opened or the host has ended. The
            // worker has to be opened by its ID while it still runs; from then on the handle can
            // be waited on even after its end.
            while (worker == nullptr && WaitForSingleObject(host.hProcess, 1) == WAIT_TIMEOUT) {
                if (slots[0] != 0) {
                    worker = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(slots[0]));
                }
            }
            (void)WaitForSingleObject(host.hProcess, INFINITE);
            // The clock starts once the host is known to have ended, so the delay holds none of
            // the host's own run time.
            double const host_end = now_milliseconds();
            if (worker != nullptr && WaitForSingleObject(worker, 30000) == WAIT_OBJECT_0) {
                delays.push_back(now_milliseconds() - host_end);
            }
            close_handle(worker, nullptr);
            close_handle(host.hThread, nullptr);
            close_handle(host.hProcess, nullptr);
        }
        if (slots != nullptr) {
            (void)UnmapViewOfFile(const_cast<LONG*>(slots));
        }
        close_handle(mapping, nullptr);
    }
    Spread const spread = spread_of(delays);
    // A repetition without a measured delay fails the row, even if all the others were quick.
    bool const met = static_cast<int>(delays.size()) == repetitions && spread.high <= 1000.0;
    return {"worker's end after its host's, no Terminate", show(spread, "ms"), "-", 0, "<= 1000 ms", met};
}

void print(std::vector<Row> const& rows)
{
    std::printf("\n%-52s %-30s %-30s %6s %-12s %s\n", "measure", "library median (p10-p90)",
                "bare median (p10-p90)", "ratio", "goal", "met");
    // The widths repeat those of the heading above, so both must change together.
    for (Row const& row : rows) {
        std::printf("%-52s %-30s %-30s %6s %-12s %s\n", row.name.c_str(), row.library.c_str(), row.bare.c_str(),
                    row.ratio > 0 ? format("%.2f", row.ratio).c_str() : "-", row.goal.c_str(),
                    row.met ? "yes" : "NO");
    }
}

} // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (argc >= 2 && std::strcmp(argv[1], "quick") == 0) {
        settings = {200, 2, 1, 100.0};
    }
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    // One facade and one bare link are made for each processor, as scaling() goes up to that many
    // threads with a link for each.
    int const cores = static_cast<int>(system.dwNumberOfProcessors);
    std::printf("exextra benchmarks: %d processors; library and bare side interleaved in one run\n", cores);

    // All workers start at once, so that their 2-second pauses overlap.
    std::vector<std::unique_ptr<ExExtra>> facades;
    std::vector<std::unique_ptr<BareLink>> bare_links;
    for (int index = 0; index < cores; ++index) {
        facades.push_back(std::make_unique<ExExtra>());
        bare_links.push_back(std::make_unique<BareLink>());
    }
    std::vector<std::thread> starters;
    std::atomic<int> started{0};
    for (int index = 0; index < cores; ++index) {
        starters.emplace_back([&, index] {
            // The first request blocks through the worker's pause, so each has a thread of its
            // own, while the bare links launch from this thread.
            started += facades[static_cast<size_t>(index)]->extract_file("ok", "out") ? 1 : 0;
        });
        started += bare_links[static_cast<size_t>(index)]->launch() ? 1 : 0;
    }
    for (std::thread& starter : starters) {
        starter.join();
    }
    // With 8 processors, 16 starts must succeed. Otherwise nothing is measured, since later rows
    // take every link to be running.
    if (started != 2 * cores) {
        std::printf("only %d of %d workers started\n", started.load(), 2 * cores);
        return 1;
    }

    std::vector<Row> rows;
    std::printf("round trips...\n");
    rows.push_back(round_trip(settings, *facades[0], *bare_links[0]));
    std::printf("launches...\n");
    rows.push_back(launch(settings, *facades[0], *bare_links[0]));
    rows.push_back(confinement_launch(settings, *bare_links[0]));
    Spread const confinement = confinement_cost(2 * settings.launches);
    std::printf("scaling...\n");
    for (Row& row : scaling(settings, facades, bare_links)) {
        rows.push_back(row);
    }
    rows.push_back(idle_cost());
    std::printf("host ends...\n");
    // Half as many hosts as launches, 6 in a full run, and never fewer than one.
    rows.push_back(host_end_delay(settings.launches / 2 > 0 ? settings.launches / 2 : 1));
    print(rows);
    std::printf("\nthe library's liveness check before each request (GetExitCodeProcess), alone: %s\n",
                show(liveness_check, "us", 1000).c_str());
    std::printf("the worker's confinement alone, timed inside %d fresh processes: %s\n", 2 * settings.launches,
                show(confinement, "us", 1000).c_str());
    // The facades are ended only now because the measurements above reuse their running workers.
    for (std::unique_ptr<ExExtra>& facade : facades) {
        facade->Terminate(0);
    }
    for (std::unique_ptr<BareLink>& link : bare_links) {
        link->stop();
    }
    // Zero even when a goal is not met: the exit code tells only that the workers started and the
    // table was printed.
    return 0;
}
