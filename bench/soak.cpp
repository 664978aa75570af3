// Many facades on several threads, for a long run: requests that succeed and
// fail, and workers that die in every way a host meets: they exit before
// replying, are killed from outside, or are stopped by Terminate(0). Handles,
// private bytes and threads of this process are sampled throughout.
//
//   exextra_soak REQUESTS [THREADS] [leak]
//
// One worker death per 100 requests. Passes (exit code 0) when every request
// got the answer its worker's behaviour dictates and, with every facade back
// in the state it had after the warm-up, nothing has grown. `leak` leaks a
// handle and some memory per death on purpose, to show that the check bites.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <exextra.h>

#include "bench_support.h"
#include "handle.h"

namespace {

constexpr int FACADES_PER_THREAD = 2;
constexpr int REQUESTS_PER_DEATH = 100;
constexpr double SAMPLE_INTERVAL = 250.0;
constexpr double SILENCE_LIMIT = 120000.0;
constexpr double TIME_LIMIT = 30 * 60000.0;
constexpr SIZE_T PRIVATE_BYTES_ALLOWANCE = 64 * 1024;
constexpr SIZE_T PRIVATE_BYTES_PER_DEATH_ALLOWANCE = 64;

// The values index Totals::deaths, and serve makes them from a remainder of 3, so a new kind needs
// both changed.
enum class Death { EXIT_BEFORE_REPLY, KILLED_FROM_OUTSIDE, TERMINATE_ZERO };

// Written by the server threads and the killer and read by the sampler while they run, hence
// atomics. The main thread compares them only after it has joined them all.
struct Totals {
    std::atomic<long> requests{0};
    std::atomic<long> deaths[3] = {};
    std::atomic<long> wrong{0};
    std::atomic<long> kills{0};
    std::atomic<double> last_progress{0};
};

// Slim locks and condition variables: the ones of the thread library may make
// a handle on first contention, which would read as a leak.
class SlimLock {
public:
    void lock() { AcquireSRWLockExclusive(&srw); }
    void unlock() { ReleaseSRWLockExclusive(&srw); }
    // Public because Gate hands its address to the condition variable, which releases the lock
    // while a thread sleeps and takes it again before returning.
    SRWLOCK srw = SRWLOCK_INIT;
};

// Keeps a reference, so the lock must outlive the guard; copying is barred because a copy would
// release the lock a second time.
class Guard {
public:
    explicit Guard(SlimLock& lock) : held(lock) { held.lock(); }
    ~Guard() { held.unlock(); }
    Guard(Guard const&) = delete;
    Guard& operator=(Guard const&) = delete;

private:
    SlimLock& held;
};

Totals totals;
SlimLock report_lock;

// Slots where a hanging worker puts its process id, for the killer thread.
class KillSlots {
public:
    explicit KillSlots(int count)
    {
        // The process id keeps two soaks running at once from sharing slots.
        name = "exextra-soak-" + std::to_string(GetCurrentProcessId());
        mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                     static_cast<DWORD>(count) * sizeof(LONG), name.c_str());
        // A size of 0 maps the whole section. Windows fills a new one with zeros, and zero is what
        // marks a slot as empty.
        slots = mapping ? static_cast<LONG volatile*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0)) : nullptr;
        size = count;
    }

    bool ready() const { return slots != nullptr; }

    // Kills every worker that has reported; the host's request then fails.
    void kill_reported()
    {
        for (int index = 0; index < size; ++index) {
            // Reads and clears the slot in one step, so one report leads to one kill at most, and
            // the final comparison of kills with deaths can ask for equality.
            LONG const id = InterlockedExchange(slots + index, 0);
            if (id == 0) {
                continue;
            }
            HANDLE worker = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
            if (worker != nullptr) {
                totals.kills += TerminateProcess(worker, 9) ? 1 : 0;
                close_handle(worker, nullptr);
            }
        }
    }

    std::string name;

private:
    HANDLE mapping = nullptr;
    LONG volatile* slots = nullptr;
    int size = 0;
};

void record_wrong(int thread, char const* request, bool answer)
{
    // Counted before the lock is taken. Only the first 20 are printed, but later ones still fail
    // the run.
    ++totals.wrong;
    Guard guard(report_lock);
    if (totals.wrong <= 20) {
        std::printf("wrong answer on thread %d: \"%s\" answered %s\n", thread, request, answer ? "true" : "false");
    }
}

void ask(int thread, ExExtra& facade, char const* first, char const* second, bool expected)
{
    bool const answer = facade.extract_file(first, second);
    // Warm-up and wind-down requests count too: 32 threads with 2 facades each add 128 to the
    // number asked for.
    ++totals.requests;
    // Set after a wrong answer as well, since the silence limit looks for requests that never
    // return, not for bad ones.
    totals.last_progress = now_milliseconds();
    if (answer != expected) {
        record_wrong(thread, first, answer);
    }
}

struct Plan {
    long requests;
    long deaths;
    bool leak;
    std::string kill_name;
};

// A barrier that the main thread also passes, to sample a quiet process.
class Gate {
public:
    explicit Gate(int parties) : parties(parties) {}
    // The last party to arrive opens the gate and resets the count, so the same gate serves round
    // after round. Every party must call this equally often, or the rest wait for ever: serve and
    // main each do so four times.
    void arrive_and_wait()
    {
        Guard guard(lock);
        long const round = generation;
        if (++arrived == parties) {
            arrived = 0;
            ++generation;
            WakeAllConditionVariable(&condition);
            return;
        }
        // Waits for the round to change, not for the count, which is already back at 0 or rising
        // again for the next round when a sleeper wakes. The loop also covers wake-ups without
        // cause.
        while (generation == round) {
            (void)SleepConditionVariableSRW(&condition, &lock.srw, INFINITE, 0);
        }
    }

private:
    SlimLock lock;
    CONDITION_VARIABLE condition = CONDITION_VARIABLE_INIT;
    int parties;
    int arrived = 0;
    long generation = 0;
};

// One thread's whole life: warm up its facades, pause for the baseline, make its requests with the
// deaths spread among them, bring the facades back, and pause for the final sample. The facades
// belong to this thread alone, so no two threads use one at the same time.
void serve(int thread, Plan const& plan, Gate& gate)
{
    ExExtra* facades[FACADES_PER_THREAD];
    for (ExExtra*& facade : facades) {
        facade = new ExExtra();
        ask(thread, *facade, "ok", "warm-up", true);
    }
    // The first call tells main that this thread is quiet; the second holds it there until main
    // has sampled.
    gate.arrive_and_wait(); // baseline sample
    gate.arrive_and_wait();

    // Seeded from the thread number alone, so a thread draws the same sequence in each run. The
    // shift drops the low bits, which are poor in such a generator: the lowest one merely
    // alternates, and the slot choice would follow it.
    unsigned random = static_cast<unsigned>(thread) * 2654435761u + 1;
    auto const next = [&] {
        random = random * 1103515245u + 12345u;
        return random >> 8;
    };
    // Spreads the deaths evenly over the run: 3125 requests with 31 deaths give a spacing of 100,
    // so deaths fall at index 99, 199 and so on up to 3099. The inner max avoids a division by
    // zero for a thread without deaths.
    long const spacing = std::max(1L, plan.requests / std::max(1L, plan.deaths));
    long deaths = 0;
    for (long index = 0; index < plan.requests; ++index) {
        int const slot = static_cast<int>(next() % FACADES_PER_THREAD);
        ExExtra& facade = *facades[slot];
        if (index % spacing == spacing - 1 && deaths < plan.deaths) {
            // Adding the thread number makes neighbouring threads start with different kinds, so
            // the kinds mix even when each thread has few deaths.
            auto const death = static_cast<Death>((deaths + thread) % 3);
            ++deaths;
            ++totals.deaths[static_cast<int>(death)];
            if (death == Death::EXIT_BEFORE_REPLY) {
                ask(thread, facade, "exit", "out", false);
            } else if (death == Death::KILLED_FROM_OUTSIDE) {
                // Every facade has its own slot number: thread 3 with facade 1 gets 7. That stays
                // below the threads * FACADES_PER_THREAD slots made in main.
                std::string const first = "hang " + std::to_string(thread * FACADES_PER_THREAD + slot);
                ask(thread, facade, first.c_str(), plan.kill_name.c_str(), false);
            } else {
                facade.Terminate(0);
                // Asked at once and expected to succeed, which checks that a facade answers again
                // after its worker was stopped.
                ask(thread, facade, "ok", "after terminate", true);
            }
            // 16 KiB a death is far above the 64 bytes a death that the final check allows, and
            // the extra handle breaks its demand for equal handle counts.
            if (plan.leak) {
                HANDLE leaked = nullptr;
                (void)DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &leaked, 0,
                                      FALSE, DUPLICATE_SAME_ACCESS);
                (void)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 16 * 1024);
            }
            continue;
        }
        // About four in five ordinary requests are meant to succeed.
        bool const succeed = next() % 5 != 0;
        ask(thread, facade, succeed ? "ok" : "fail", "out", succeed);
    }
    // Back to the state of the baseline: every facade with a running worker.
    for (ExExtra* facade : facades) {
        ask(thread, *facade, "ok", "wind-down", true);
    }
    gate.arrive_and_wait(); // final sample
    gate.arrive_and_wait();
    for (ExExtra* facade : facades) {
        facade->Terminate(0);
    }
}

void print_sample(char const* label, ProcessSample const& sample)
{
    std::printf("%-22s handles %5ld  private bytes %9lu  threads %3ld\n", label, sample.handles,
                static_cast<unsigned long>(sample.private_bytes), sample.threads);
}

} // namespace

// Starts the killer and the sampler, then the servers, and meets the servers at the gate four
// times: to take the baseline, to let them run, to take the final sample and to let them finish.
// Exit codes are 0 for a pass, 1 for a failed check, 2 for bad arguments or no slots, and 3 when
// the sampler gives up.
int main(int argc, char** argv)
{
    long const requests = argc >= 2 ? std::strtol(argv[1], nullptr, 10) : 100000;
    int const threads = argc >= 3 ? std::atoi(argv[2]) : 32;
    bool const leak = argc >= 4 && std::strcmp(argv[3], "leak") == 0;
    if (requests <= 0 || threads <= 0) {
        std::printf("usage: exextra_soak REQUESTS [THREADS] [leak]\n");
        return 2;
    }
    long const deaths = std::max(1L, requests / REQUESTS_PER_DEATH);
    KillSlots kill_slots(threads * FACADES_PER_THREAD);
    if (!kill_slots.ready()) {
        std::printf("cannot make the kill slots\n");
        return 2;
    }
    std::printf("soak: %ld requests, %ld worker deaths, %d threads, %d facades%s\n", requests, deaths, threads,
                threads * FACADES_PER_THREAD, leak ? ", leaking on purpose" : "");
    double const start = now_milliseconds();
    totals.last_progress = start;

    std::atomic<bool> finished{false};
    std::vector<ProcessSample> samples;
    SlimLock samples_lock;
    // Room for the longest run: 1,800,000 ms / 250 ms + 16 = 7216 samples. Growing the vector
    // during the run would itself show up as private bytes.
    samples.reserve(static_cast<size_t>(TIME_LIMIT / SAMPLE_INTERVAL) + 16);
    // Started before the baseline, so that both threads count in every sample.
    std::thread killer([&] {
        while (!finished) {
            kill_slots.kill_reported();
            Sleep(2);
        }
    });
    std::thread sampler([&] {
        while (!finished) {
            {
                // Held while sampling: the sampler's own snapshot handle must
                // not show up in the quiet samples of the main thread.
                Guard guard(samples_lock);
                samples.push_back(sample_process());
            }
            double const now = now_milliseconds();
            if (now - totals.last_progress > SILENCE_LIMIT || now - start > TIME_LIMIT) {
                std::printf("FAIL: %s after %ld requests\n",
                            now - start > TIME_LIMIT ? "time limit reached" : "no answer for 120 s (a hang)",
                            totals.requests.load());
                // The servers may be stuck in a request, so nothing is joined and the process ends
                // from this thread; the message has to be out before that.
                std::fflush(stdout);
                ExitProcess(3);
            }
            Sleep(static_cast<DWORD>(SAMPLE_INTERVAL));
        }
    });

    Gate gate(threads + 1);
    std::vector<std::thread> servers;
    long const requests_each = requests / threads;
    for (int index = 0; index < threads; ++index) {
        // Hands the remainder to the first threads: 1000 deaths over 32 threads give 32 to each of
        // the first 8 and 31 to the others. The requests are shared out the same way below.
        long const share = index < deaths % threads ? deaths / threads + 1 : deaths / threads;
        Plan const plan{requests_each + (index < requests % threads ? 1 : 0), share, leak, kill_slots.name};
        // The index and the plan are copied because they change or vanish with each turn of the
        // loop; the gate is shared and outlives the threads, which are joined below.
        servers.emplace_back([&, index, plan] { serve(index, plan, gate); });
    }
    gate.arrive_and_wait();
    ProcessSample baseline;
    size_t warm_samples = 0;
    {
        Guard guard(samples_lock);
        baseline = sample_process();
        // Marks where the warm-up's samples end, so that the peak below leaves them out.
        warm_samples = samples.size();
    }
    double const warm_end = now_milliseconds();
    // This call lets the servers go; the next one returns only when they have all finished their
    // requests and wound down.
    gate.arrive_and_wait();
    gate.arrive_and_wait();
    ProcessSample final_sample;
    {
        Guard guard(samples_lock);
        final_sample = sample_process();
    }
    double const run_end = now_milliseconds();
    gate.arrive_and_wait();
    for (std::thread& server : servers) {
        server.join();
    }
    // Set only once the servers are gone, so the sampler's time limits still cover their closing
    // Terminate(0) calls.
    finished = true;
    killer.join();
    sampler.join();

    ProcessSample highest = baseline;
    for (size_t index = warm_samples; index < samples.size(); ++index) {
        highest.handles = std::max(highest.handles, samples[index].handles);
        highest.private_bytes = std::max(highest.private_bytes, samples[index].private_bytes);
        highest.threads = std::max(highest.threads, samples[index].threads);
    }
    long const all_deaths = totals.deaths[0] + totals.deaths[1] + totals.deaths[2];
    std::printf("run: %ld requests in %.1f s after a warm-up of %.1f s; deaths: %ld exit before reply, %ld killed "
                "from outside (%ld kills), %ld Terminate(0)\n",
                totals.requests.load(), (run_end - warm_end) / 1000, (warm_end - start) / 1000,
                totals.deaths[0].load(), totals.deaths[1].load(), totals.kills.load(), totals.deaths[2].load());
    print_sample("after warm-up", baseline);
    print_sample("highest while running", highest);
    print_sample("after the run", final_sample);
    std::printf("%zu samples\n", samples.size());

    bool passed = true;
    if (totals.wrong != 0) {
        std::printf("FAIL: %ld wrong answers\n", totals.wrong.load());
        passed = false;
    }
    // Equality can be asked for because both samples are taken with the servers held at the gate
    // and every facade just answered. The highest handle count is only printed, as handles may
    // come and go during the run.
    if (baseline.handles < 0 || final_sample.handles != baseline.handles) {
        std::printf("FAIL: handles grew (or changed) from %ld to %ld\n", baseline.handles, final_sample.handles);
        passed = false;
    }
    if (final_sample.threads != baseline.threads || highest.threads > baseline.threads) {
        std::printf("FAIL: threads grew from %ld to %ld (highest %ld)\n", baseline.threads, final_sample.threads,
                    highest.threads);
        passed = false;
    }
    // A fixed part for noise plus a little for each death: 1000 deaths allow 65,536 + 64,000 =
    // 129,536 bytes.
    SIZE_T const allowance = PRIVATE_BYTES_ALLOWANCE + PRIVATE_BYTES_PER_DEATH_ALLOWANCE * static_cast<SIZE_T>(all_deaths);
    if (final_sample.private_bytes > baseline.private_bytes + allowance) {
        std::printf("FAIL: private bytes grew from %lu to %lu (allowed %lu more)\n",
                    static_cast<unsigned long>(baseline.private_bytes),
                    static_cast<unsigned long>(final_sample.private_bytes), static_cast<unsigned long>(allowance));
        passed = false;
    }
    // A mismatch means that some hanging request ended without a kill from here, or that a kill
    // failed, so the death was not of the kind it was counted as.
    if (totals.kills != totals.deaths[1]) {
        std::printf("FAIL: %ld hanging workers, %ld killed\n", totals.deaths[1].load(), totals.kills.load());
        passed = false;
    }
    std::printf("%s\n", passed ? "PASS" : "FAIL");
    return passed ? 0 : 1;
}
