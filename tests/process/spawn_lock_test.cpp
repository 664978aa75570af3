// Two threads creating processes at once, seen through the fakes and through
// the DLL's calls on the spawn lock.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "caller.h"
#include "fake_system.h"

namespace {

// The replacement functions get nothing but the section, so the test reaches them through these
// globals. Both pointers are set before the patches go in, and lock_requests changes only under
// fake_system_mutex.
FakeSystem* lock_observer = nullptr;
HANDLE both_requested = nullptr;
int lock_requests = 0;

// Records the request before the real call, which may block, and the entry after it. The fakes'
// mutex is let go in between: a thread that held it while waiting for the spawn lock would stop
// the lock's owner from recording its steps, and neither could go on.
void WINAPI fake_enter_critical_section(LPCRITICAL_SECTION section)
{
    bool const spawn_lock = section == spawn_lock_section();
    if (spawn_lock) {
        std::lock_guard<std::mutex> const guard(fake_system_mutex());
        lock_observer->record_step("lock requested");
        if (++lock_requests == 2) {
            (void)SetEvent(both_requested);
        }
    }
    EnterCriticalSection(section);
    if (spawn_lock) {
        std::lock_guard<std::mutex> const guard(fake_system_mutex());
        lock_observer->record_step("lock entered");
    }
}

// Records while the lock is still held. Recorded after the real call, this step could land behind
// the other thread's "lock entered" and spoil the order.
void WINAPI fake_leave_critical_section(LPCRITICAL_SECTION section)
{
    if (section == spawn_lock_section()) {
        std::lock_guard<std::mutex> const guard(fake_system_mutex());
        lock_observer->record_step("lock leaving");
    }
    LeaveCriticalSection(section);
}

TEST(SpawnLock, SecondCreationStartsAfterFirstCleanUpLeftTheLock)
{
    FakeSystem system;
    FakeSystemPatches patches{system};
    lock_observer = &system;
    both_requested = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(both_requested, nullptr);
    ImportPatch enter(whitebox_module(), "KERNEL32.dll", "EnterCriticalSection",
                      reinterpret_cast<void const*>(&fake_enter_critical_section));
    ImportPatch leave(whitebox_module(), "KERNEL32.dll", "LeaveCriticalSection",
                      reinterpret_cast<void const*>(&fake_leave_critical_section));

    std::atomic<bool> first_creation{true};
    // Starts as a value the test rejects, so a callback that never ran shows as a failure.
    DWORD wait_for_second = WAIT_FAILED;
    system.while_creating = [&] {
        // The exchange gives true to one caller only. The first creation waits here, inside the
        // lock, until both threads have asked for it, and the second passes straight through.
        if (first_creation.exchange(false)) {
            wait_for_second = WaitForSingleObject(both_requested, 10000);
            // A lock that let the second caller through would show now.
            Sleep(200);
        }
    };

    // Manual reset, so one SetEvent releases both threads and their calls start close together.
    HANDLE const start = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(start, nullptr);
    Caller callers[2];
    BOOL results[2] = {FALSE, FALSE};
    std::vector<std::thread> threads;
    for (int index = 0; index < 2; ++index) {
        // `index` is copied because the loop goes on changing it; each thread writes only its own
        // result.
        threads.emplace_back([&, index] {
            (void)WaitForSingleObject(start, INFINITE);
            results[index] = callers[index].create();
        });
    }
    (void)SetEvent(start);
    for (std::thread& thread : threads) {
        thread.join();
    }
    (void)CloseHandle(start);
    (void)CloseHandle(both_requested);
    lock_observer = nullptr;

    EXPECT_TRUE(results[0]);
    EXPECT_TRUE(results[1]);
    EXPECT_EQ(wait_for_second, WAIT_OBJECT_0) << "the second thread never asked for the lock";
    EXPECT_EQ(system.calls_outside_lock, 0);

    std::vector<Step> const& steps = system.steps;
    // Either thread may win the lock, so the roles are taken from the first recorded entry and not
    // from the thread's index.
    DWORD first = 0;
    for (Step const& step : steps) {
        if (step.what == "lock entered") {
            first = step.thread;
            break;
        }
    }
    std::vector<std::string> order;
    // The size stands for "not found": a second request that was never recorded cannot be less
    // than any index, and the overlap check fails.
    size_t second_requested = steps.size();
    size_t first_create_ends = steps.size();
    for (size_t index = 0; index < steps.size(); ++index) {
        std::string const who = steps[index].thread == first ? "first " : "second ";
        if (steps[index].what == "lock requested") {
            if (steps[index].thread != first) {
                second_requested = index;
            }
            // Requests stay out of the compared order because their place varies: the second may
            // come before the first thread's entry or during its creation.
            continue;
        }
        if (steps[index].thread == first && steps[index].what == "create ends") {
            first_create_ends = index;
        }
        order.push_back(who + steps[index].what);
    }
    EXPECT_LT(second_requested, first_create_ends) << "the calls did not overlap";
    std::vector<std::string> const expected = {
        "first lock entered",  "first create begins",  "first create ends",
        "first list deleted",  "first block freed",    "first lock leaving",
        "second lock entered", "second create begins", "second create ends",
        "second list deleted", "second block freed",   "second lock leaving",
    };
    // One exact comparison covers both rules: each thread cleans up before it leaves the lock, and
    // no step of the second falls among those of the first.
    EXPECT_EQ(order, expected);
}

} // namespace
