// Replies made from seeds (tests/proof/fuzz_plan.h): each request carries its
// seed in the first string, the fuzzing worker answers as the seed says, and
// the host knows beforehand what its answer must be.
//
//   exextra_fuzz REPLIES [RUN_SEED] [FACADES]    a run; the seed of every
//                                                wrong answer is printed
//   exextra_fuzz replay SEED                     that one reply, then a
//                                                well-framed one
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <exextra.h>

#include "bench_support.h"
#include "fuzz_plan.h"

namespace {

constexpr double SILENCE_LIMIT = 120000.0;
constexpr int MOST_FACADES = 64;

std::atomic<long> next_index{0};
std::atomic<long> answered{0};
std::atomic<long> wrong{0};
// Indexed by the numeric value of ReplyForm, so those values must stay within 0 to 3 and in the
// order in which the summary in main names them.
std::atomic<long> forms[4] = {};
std::atomic<double> last_progress{0};
// One entry for each facade thread: the seed it is working on, or 0 while it is idle. The crash
// and hang reports read it from other threads and leave out the zeros.
uint64_t volatile in_flight[MOST_FACADES];
std::mutex report_lock;

// The seed depends on the run seed and the index alone, so it does not matter which thread takes
// an index. Run seed 2 with index 5 starts the generator from 2 * 0x100000001B3 + 5 =
// 0x2000000036B. Neighbouring run seeds start further apart than a long index can reach on
// Windows.
uint64_t seed_of(uint64_t run_seed, long index)
{
    FuzzGenerator generator(run_seed * 0x100000001B3ull + static_cast<uint64_t>(index));
    return (static_cast<uint64_t>(generator.next()) << 32) | generator.next();
}

// True when the facade answered as the seed's reply dictates.
bool check(ExExtra& facade, uint64_t seed)
{
    static thread_local char first[STRING_SLOT_SIZE];
    static thread_local char second[STRING_SLOT_SIZE];
    ReplyPlan const plan = make_plan(seed);
    fill_request_strings(seed, plan, first, second);
    bool const answer = facade.extract_file(first, second);
    ++forms[static_cast<int>(plan.form)];
    ++answered;
    last_progress = now_milliseconds();
    if (answer == plan.answer()) {
        return true;
    }
    ++wrong;
    std::lock_guard<std::mutex> guard(report_lock);
    std::printf("WRONG: seed %016llx (%s, length %lu, value %lu, %lu bytes in %lu pieces%s) answered %s; "
                "replay: exextra_fuzz replay %016llx\n",
                static_cast<unsigned long long>(seed), describe(plan.form), static_cast<unsigned long>(plan.length),
                static_cast<unsigned long>(plan.value), static_cast<unsigned long>(plan.written),
                static_cast<unsigned long>(plan.cut_count + 1), plan.garbage_into_block ? ", garbage in block" : "",
                answer ? "true" : "false", static_cast<unsigned long long>(seed));
    return false;
}

// Takes no report_lock, since the thread that crashed may already hold it. The flush matters
// because the process ends after this returns.
LONG WINAPI report_crash(EXCEPTION_POINTERS* exception)
{
    std::printf("CRASH: exception %08lx; seeds in flight:", exception->ExceptionRecord->ExceptionCode);
    for (uint64_t seed : in_flight) {
        if (seed != 0) {
            std::printf(" %016llx", static_cast<unsigned long long>(seed));
        }
    }
    std::printf("\n");
    std::fflush(stdout);
    return EXCEPTION_EXECUTE_HANDLER;
}

int replay(uint64_t seed)
{
    ExExtra facade;
    bool const right = check(facade, seed);
    // A seed whose form is well framed with a non-zero value.
    uint64_t follower = 1;
    // Stops at the first seed whose plan is well framed and expects true. A facade that answers
    // false to everything after the first reply therefore cannot pass.
    while (make_plan(follower).form != ReplyForm::WELL_FRAMED || !make_plan(follower).answer()) {
        ++follower;
    }
    bool const after = check(facade, follower);
    facade.Terminate(0);
    std::printf("%s\n", right && after ? "PASS" : "FAIL");
    return right && after ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    (void)SetUnhandledExceptionFilter(&report_crash);
    if (argc == 3 && std::strcmp(argv[1], "replay") == 0) {
        return replay(std::strtoull(argv[2], nullptr, 16));
    }
    long const replies = argc >= 2 ? std::strtol(argv[1], nullptr, 10) : 10000;
    // Read as hexadecimal, so 100 means 256. The line printed below shows it in the same base,
    // ready to be given again when it came from the tick count.
    uint64_t const run_seed = argc >= 3 ? std::strtoull(argv[2], nullptr, 16) : GetTickCount();
    int facades = argc >= 4 ? std::atoi(argv[3]) : 24;
    // Text that is not a number becomes 0 and ends here too, as does "replay" without a seed.
    if (replies <= 0 || facades <= 0) {
        std::printf("usage: exextra_fuzz REPLIES [RUN_SEED] [FACADES] | exextra_fuzz replay SEED\n");
        return 2;
    }
    // Slot numbers index in_flight, which has MOST_FACADES entries.
    facades = facades > MOST_FACADES ? MOST_FACADES : facades;
    std::printf("fuzz: %ld replies, run seed %llx, %d facades\n", replies, static_cast<unsigned long long>(run_seed),
                facades);
    std::fflush(stdout);
    double const start = now_milliseconds();
    // Set before the watchdog starts: left at 0, the clock itself could already be past
    // SILENCE_LIMIT and pass for a hang.
    last_progress = start;

    std::vector<std::thread> threads;
    for (int slot = 0; slot < facades; ++slot) {
        threads.emplace_back([slot, replies, run_seed] {
            ExExtra facade;
            for (long index = next_index++; index < replies; index = next_index++) {
                uint64_t const seed = seed_of(run_seed, index);
                in_flight[slot] = seed;
                (void)check(facade, seed);
                in_flight[slot] = 0;
            }
            facade.Terminate(0);
        });
    }
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        while (!finished) {
            if (now_milliseconds() - last_progress > SILENCE_LIMIT) {
                std::lock_guard<std::mutex> guard(report_lock);
                std::printf("HANG: no answer for 120 s; seeds in flight:");
                for (uint64_t seed : in_flight) {
                    if (seed != 0) {
                        std::printf(" %016llx", static_cast<unsigned long long>(seed));
                    }
                }
                std::printf("\n");
                std::fflush(stdout);
                // A thread stuck in a call cannot be joined, so the process is ended from here.
                ExitProcess(3);
            }
            Sleep(500);
        }
    });
    // The watchdog must still be running during these joins, because it is what ends the run when
    // a facade never returns. That is why finished is set only afterwards.
    for (std::thread& thread : threads) {
        thread.join();
    }
    finished = true;
    watchdog.join();
    double const seconds = (now_milliseconds() - start) / 1000;
    std::printf("%ld replies in %.1f s: %ld well framed, %ld wrong length, %ld partial then exit, %ld exit at once; "
                "%ld answered wrong\n",
                answered.load(), seconds, forms[0].load(), forms[1].load(), forms[2].load(), forms[3].load(),
                wrong.load());
    std::printf("%s\n", wrong == 0 && answered == replies ? "PASS" : "FAIL");
    return wrong == 0 && answered == replies ? 0 : 1;
}
