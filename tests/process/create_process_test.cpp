// Process creation with a handle list, every path through it, with the system
// calls replaced by fakes in the white-box DLL. ctest runs each case in a
// process of its own, so each starts with the entry-point cache empty.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "caller.h"
#include "fake_system.h"
#include "process/handle_list_process.h"

namespace {

// One deviation from a plain successful call per case. The count_ and cb_ values and empty_list
// change an argument; the others, apart from none, are handed to the fakes by inject, and
// count_3FFFFFFE does both. cb_72 stands for sizeof(STARTUPINFOEXW), which is 72 bytes in a 32-bit
// build and 112 in a 64-bit one.
enum class Fault {
    none,
    count_3FFFFFFF,
    count_FFFFFFFF,
    count_3FFFFFFE,
    cb_0,
    cb_72,
    empty_list,
    pre_vista,
    no_kernel32,
    no_initialize,
    no_delete,
    no_update,
    sizing_fails,
    sizing_succeeds,
    heap_alloc_null,
    second_initialize_fails,
    update_fails,
    create_fails,
    first_mark_fails,
};

enum class Creation { none, without_list, with_list };
// Which of the caller's two events end up inheritable. It also settles the number of recorded
// attempts: none means no attempt, while both and second_only mean two, because a refused mark
// does not stop the next.
enum class Marking { none, both, second_only };

// Used in the rows that succeed, where the last error is left open; the failing rows name an exact
// code.
constexpr DWORD NOT_CHECKED = 0xFFFFFFFF;

// One expected path. The last two fields differ in the case where the second initialise call
// fails: the block exists and has to be freed, but there is no initialised list to delete. A
// HeapAlloc that returns null counts as not allocated, although the call itself is still expected.
struct Row {
    char const* name;
    Fault fault;
    BOOL result;
    DWORD last_error;
    Creation creation;
    Marking marking;
    bool block_allocated; // and so must be freed
    bool list_initialized; // and so must be deleted
};

void PrintTo(Row const& row, std::ostream* out)
{
    *out << row.name;
}

// Faults the argument test must refuse before the version test runs. count_3FFFFFFE is left out
// because that count passes, one below the first refused one.
bool rejected(Fault fault)
{
    return fault == Fault::count_3FFFFFFF || fault == Fault::count_FFFFFFFF || fault == Fault::cb_0
        || fault == Fault::cb_72;
}

// These faults show only while the entry points are being looked up. Once the cache is full the
// lookup no longer runs, the fault would never be met and the call would take the list path.
bool needs_lookup(Fault fault)
{
    return fault == Fault::no_kernel32 || fault == Fault::no_initialize || fault == Fault::no_delete
        || fault == Fault::no_update;
}

// Turns a fault into settings of the fakes, and has to run before the call. Faults that live in
// the arguments alone fall to the default and change nothing here.
void inject(FakeSystem& system, Fault fault, HANDLE first_handle)
{
    switch (fault) {
    case Fault::pre_vista: system.version_answer = FALSE; break;
    case Fault::no_kernel32: system.kernel32_missing = true; break;
    case Fault::no_initialize: system.missing_entry_point = "InitializeProcThreadAttributeList"; break;
    case Fault::no_delete: system.missing_entry_point = "DeleteProcThreadAttributeList"; break;
    case Fault::no_update: system.missing_entry_point = "UpdateProcThreadAttribute"; break;
    case Fault::sizing_fails: system.sizing = Sizing::fails; break;
    case Fault::sizing_succeeds: system.sizing = Sizing::succeeds; break;
    case Fault::heap_alloc_null: system.heap_alloc_fails = true; break;
    case Fault::second_initialize_fails: system.second_initialize_fails = true; break;
    // The count that passes the test would have CreateProcessW read far past
    // the array: the update refuses the list first.
    case Fault::count_3FFFFFFE:
    case Fault::update_fails: system.update_fails = true; break;
    case Fault::create_fails: system.create_fails = true; break;
    case Fault::first_mark_fails: system.unmarkable = first_handle; break;
    default: break;
    }
}

DWORD handle_count_for(Fault fault)
{
    switch (fault) {
    case Fault::count_3FFFFFFF: return 0x3FFFFFFF;
    case Fault::count_FFFFFFFF: return 0xFFFFFFFF;
    case Fault::count_3FFFFFFE: return 0x3FFFFFFE;
    case Fault::empty_list: return 0;
    default: return 2;
    }
}

// Asks the system for the real flag instead of relying on the recorded calls, which works because
// the fake passes a mark on to the real SetHandleInformation.
bool inheritable(HANDLE handle)
{
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(handle, &flags));
    return (flags & HANDLE_FLAG_INHERIT) != 0;
}

class CreateProcessWithHandleList : public testing::TestWithParam<Row> {
protected:
    FakeSystem system;
    // Declared after system and so destroyed before it: the patches are gone before the object the
    // fakes write to.
    FakeSystemPatches patches{system};
    Caller caller;
};

// Makes one call and holds the recorded system calls against the row. The sizes are checked with
// ASSERT before a record is indexed, so a missing call ends the test instead of reading past a
// vector.
TEST_P(CreateProcessWithHandleList, FollowsItsPath)
{
    Row const& row = GetParam();
    if (needs_lookup(row.fault) && entry_points_cached()) {
        GTEST_SKIP() << "an earlier case in this process filled the entry-point cache";
    }
    // Worked out before the call, since a successful lookup fills the cache and would turn the
    // answer round.
    bool const looks_up = !rejected(row.fault) && row.fault != Fault::pre_vista && !entry_points_cached();
    inject(system, row.fault, caller.handles[0]);
    DWORD const handle_count = handle_count_for(row.fault);
    if (row.fault == Fault::cb_0) {
        caller.startup_info.cb = 0;
    } else if (row.fault == Fault::cb_72) {
        caller.startup_info.cb = sizeof(STARTUPINFOEXW);
    }
    // With a count out of range the record must not be read at all.
    LPSTARTUPINFOW const startup = handle_count > MAX_LISTED_HANDLES ? nullptr : &caller.startup_info;
    STARTUPINFOW const startup_before = caller.startup_info;
    HANDLE const handles_before[2] = {caller.handles[0], caller.handles[1]};
    PROCESS_INFORMATION const information_before = caller.process_information;

    SetLastError(ERROR_SUCCESS);
    BOOL const result = caller.create(handle_count, startup);
    DWORD const last_error = GetLastError();

    EXPECT_EQ(result, row.result);
    if (row.last_error != NOT_CHECKED) {
        // The fakes for delete and free set CLEAN_UP_ERROR. In the UpdateFails row UPDATE_ERROR is
        // set first and both clean-up calls follow, so this checks that the error of the failed
        // step, not that of the clean-up, reaches the caller.
        EXPECT_EQ(last_error, row.last_error);
    }
    // No recorded system call may run outside the spawn lock, and the lock must be released on
    // every path, failures included.
    EXPECT_EQ(system.calls_outside_lock, 0);
    EXPECT_TRUE(spawn_lock_free_for_another_thread());

    // The version test runs on every call that passes the argument test.
    ASSERT_EQ(system.version_records.size(), rejected(row.fault) ? 0u : 1u);
    if (!system.version_records.empty()) {
        EXPECT_EQ(system.version_records[0].dwOSVersionInfoSize, sizeof(OSVERSIONINFOEXW));
        EXPECT_EQ(system.version_records[0].dwMajorVersion, 6u);
        EXPECT_EQ(system.version_type_masks[0], static_cast<DWORD>(VER_MAJORVERSION));
        EXPECT_EQ(system.version_condition_masks[0],
                  VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL));
    }
    if (looks_up) {
        EXPECT_EQ(system.module_names, std::vector<std::wstring>{L"kernel32"});
    } else {
        EXPECT_TRUE(system.module_names.empty());
        EXPECT_TRUE(system.entry_point_names.empty());
    }

    // The list: sized, allocated, initialised, filled, deleted and freed.
    void* block = nullptr;
    // A refused allocation is recorded too, with a null block, so HeapAllocFails expects one
    // HeapAlloc call but no HeapFree.
    bool const allocates = row.block_allocated || row.fault == Fault::heap_alloc_null;
    ASSERT_EQ(system.heap_allocs.size(), allocates ? 1u : 0u);
    if (allocates) {
        block = system.heap_allocs[0].block;
        EXPECT_EQ(system.heap_allocs[0].heap, GetProcessHeap());
        EXPECT_EQ(system.heap_allocs[0].flags, 0u);
        EXPECT_EQ(system.heap_allocs[0].size, FAKE_LIST_SIZE);
    }
    // A block means that two initialise calls were made: the first with a null list to learn the
    // size, the second on the block. After SizingFails or HeapAllocFails only the first exists.
    if (row.block_allocated) {
        ASSERT_EQ(system.initialize_calls.size(), 2u);
        EXPECT_EQ(system.initialize_calls[1].list, block);
        EXPECT_EQ(system.initialize_calls[1].attribute_count, 1u);
        EXPECT_EQ(system.initialize_calls[1].flags, 0u);
        EXPECT_EQ(system.initialize_calls[1].size_given, FAKE_LIST_SIZE);
    }
    if (!system.initialize_calls.empty()) {
        EXPECT_EQ(system.initialize_calls[0].list, nullptr);
        EXPECT_EQ(system.initialize_calls[0].attribute_count, 1u);
        EXPECT_EQ(system.initialize_calls[0].flags, 0u);
    }
    // The update is tried exactly when the second initialise call succeeded. An update that fails
    // leaves an initialised list behind, which is why delete is still expected then.
    ASSERT_EQ(system.updates.size(), row.list_initialized ? 1u : 0u);
    if (row.list_initialized) {
        UpdateCall const& update = system.updates[0];
        EXPECT_EQ(update.list, block);
        EXPECT_EQ(update.flags, 0u);
        EXPECT_EQ(update.attribute, static_cast<DWORD_PTR>(PROC_THREAD_ATTRIBUTE_HANDLE_LIST));
        EXPECT_EQ(update.value, static_cast<void*>(caller.handles));
        // Widened before multiplying. Two handles give 8 bytes in a 32-bit build and 16 in a
        // 64-bit one; 0x3FFFFFFE handles give 0xFFFFFFF8 and 0x1FFFFFFF0, so the largest accepted
        // count still fits SIZE_T in both.
        EXPECT_EQ(update.size, static_cast<SIZE_T>(handle_count) * sizeof(HANDLE));
        EXPECT_EQ(update.previous_value, nullptr);
        EXPECT_EQ(update.returned_size, nullptr);
        EXPECT_EQ(system.deletes, std::vector<LPPROC_THREAD_ATTRIBUTE_LIST>{
                                      static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(block)});
    } else {
        EXPECT_TRUE(system.deletes.empty());
    }
    ASSERT_EQ(system.heap_frees.size(), row.block_allocated ? 1u : 0u);
    if (row.block_allocated) {
        EXPECT_EQ(system.heap_frees[0].heap, GetProcessHeap());
        EXPECT_EQ(system.heap_frees[0].flags, 0u);
        EXPECT_EQ(system.heap_frees[0].block, block);
    }

    // The handles: marked in order on both paths, never after a failed list.
    if (row.marking == Marking::none) {
        EXPECT_TRUE(system.marks.empty());
    } else {
        // Attempts, not successes: in OneHandleCannotBeMarked the first is refused and the second
        // must follow all the same.
        ASSERT_EQ(system.marks.size(), 2u);
        for (int index = 0; index < 2; ++index) {
            EXPECT_EQ(system.marks[index].handle, caller.handles[index]);
            EXPECT_EQ(system.marks[index].mask, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
            EXPECT_EQ(system.marks[index].flags, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
        }
    }
    // The real flags tell the refused mark apart: with second_only the first event stays not
    // inheritable. Both events start that way, so a set flag comes from this call.
    EXPECT_EQ(inheritable(caller.handles[0]), row.marking == Marking::both);
    EXPECT_EQ(inheritable(caller.handles[1]), row.marking != Marking::none);

    // CreateProcessW: everything passed on, the startup record extended.
    ASSERT_EQ(system.creates.size(), row.creation == Creation::none ? 0u : 1u);
    if (row.creation == Creation::none) {
        EXPECT_EQ(std::memcmp(&caller.process_information, &information_before,
                              sizeof information_before), 0);
    } else {
        CreateCall const& create = system.creates[0];
        bool const with_list = row.creation == Creation::with_list;
        EXPECT_EQ(create.application_name, caller.application_name);
        EXPECT_EQ(create.command_line, caller.command_line);
        EXPECT_EQ(create.process_attributes, &caller.process_attributes);
        EXPECT_EQ(create.thread_attributes, &caller.thread_attributes);
        EXPECT_EQ(create.inherit_handles, TRUE);
        EXPECT_EQ(create.creation_flags,
                  Caller::CREATION_FLAGS | (with_list ? EXTENDED_STARTUPINFO_PRESENT : 0));
        EXPECT_EQ(create.environment, static_cast<void*>(caller.environment));
        EXPECT_EQ(create.current_directory, caller.current_directory);
        EXPECT_EQ(create.process_information, &caller.process_information);
        // The extended size is expected on both paths, even where the flag is absent and the list
        // pointer is null.
        EXPECT_EQ(create.startup_info.StartupInfo.cb, sizeof(STARTUPINFOEXW));
        EXPECT_EQ(create.startup_info.lpAttributeList, with_list ? block : nullptr);
        // cb is the one field allowed to differ, so it is replaced in a copy and the remaining
        // bytes, pointers included, must match the caller's record.
        STARTUPINFOW expected = caller.startup_info;
        expected.cb = sizeof(STARTUPINFOEXW);
        EXPECT_EQ(std::memcmp(&create.startup_info.StartupInfo, &expected, sizeof expected), 0);
        // CreateProcessFails reaches this branch with a FALSE result, and then the fake has
        // written no process information.
        if (row.result) {
            PROCESS_INFORMATION const written = fake_process_information();
            EXPECT_EQ(std::memcmp(&caller.process_information, &written, sizeof written), 0);
        }
    }

    // The caller's own records are only read.
    EXPECT_EQ(std::memcmp(&caller.startup_info, &startup_before, sizeof startup_before), 0);
    EXPECT_EQ(caller.handles[0], handles_before[0]);
    EXPECT_EQ(caller.handles[1], handles_before[1]);
}

// Rows that need an empty entry-point cache come before the first row that fills it.
Row const rows[] = {
    // name                  fault                          result last error               CreateProcessW         handles marked      freed  deleted
    {"CountTooLarge",        Fault::count_3FFFFFFF,          FALSE, ERROR_INVALID_PARAMETER, Creation::none,         Marking::none,        false, false},
    {"CountAllOnes",         Fault::count_FFFFFFFF,          FALSE, ERROR_INVALID_PARAMETER, Creation::none,         Marking::none,        false, false},
    {"StartupRecordSizeZero", Fault::cb_0,                   FALSE, ERROR_INVALID_PARAMETER, Creation::none,         Marking::none,        false, false},
    {"ExtendedStartupRecord", Fault::cb_72,                  FALSE, ERROR_INVALID_PARAMETER, Creation::none,         Marking::none,        false, false},
    {"BeforeVista",          Fault::pre_vista,               TRUE,  NOT_CHECKED,             Creation::without_list, Marking::both,        false, false},
    {"NoKernel32Module",     Fault::no_kernel32,             TRUE,  NOT_CHECKED,             Creation::without_list, Marking::both,        false, false},
    {"NoInitializeFunction", Fault::no_initialize,           TRUE,  NOT_CHECKED,             Creation::without_list, Marking::both,        false, false},
    {"NoDeleteFunction",     Fault::no_delete,               TRUE,  NOT_CHECKED,             Creation::without_list, Marking::both,        false, false},
    {"NoUpdateFunction",     Fault::no_update,               TRUE,  NOT_CHECKED,             Creation::without_list, Marking::both,        false, false},
    {"WithList",             Fault::none,                    TRUE,  NOT_CHECKED,             Creation::with_list,    Marking::both,        true,  true},
    {"LargestCountAccepted", Fault::count_3FFFFFFE,          FALSE, UPDATE_ERROR,            Creation::none,         Marking::none,        true,  true},
    {"EmptyList",            Fault::empty_list,              TRUE,  NOT_CHECKED,             Creation::with_list,    Marking::none,        true,  true},
    {"SizingFails",          Fault::sizing_fails,            FALSE, SIZING_ERROR,            Creation::none,         Marking::none,        false, false},
    {"SizingSucceeds",       Fault::sizing_succeeds,         TRUE,  NOT_CHECKED,             Creation::with_list,    Marking::both,        true,  true},
    {"HeapAllocFails",       Fault::heap_alloc_null,         FALSE, HEAP_ALLOC_ERROR,        Creation::none,         Marking::none,        false, false},
    {"SecondInitializeFails", Fault::second_initialize_fails, FALSE, SECOND_INITIALIZE_ERROR, Creation::none,        Marking::none,        true,  false},
    {"UpdateFails",          Fault::update_fails,            FALSE, UPDATE_ERROR,            Creation::none,         Marking::none,        true,  true},
    {"CreateProcessFails",   Fault::create_fails,            FALSE, CREATE_ERROR,            Creation::with_list,    Marking::both,        true,  true},
    {"OneHandleCannotBeMarked", Fault::first_mark_fails,     TRUE,  NOT_CHECKED,             Creation::with_list,    Marking::second_only, true,  true},
};

INSTANTIATE_TEST_SUITE_P(Paths, CreateProcessWithHandleList, testing::ValuesIn(rows),
                         [](testing::TestParamInfo<Row> const& info) { return info.param.name; });

// The lookup: retried while it fails, never again once it has succeeded.
class EntryPointLookup : public testing::TestWithParam<Fault> {
protected:
    FakeSystem system;
    FakeSystemPatches patches{system};
    Caller caller;
};

// The first call misses and falls back to creation without a list; the second, with the fault
// taken away, must look again and use the list. A miss that was remembered would keep the process
// on the fallback.
TEST_P(EntryPointLookup, LooksAgainAfterAMiss)
{
    if (entry_points_cached()) {
        GTEST_SKIP() << "an earlier case in this process filled the entry-point cache";
    }
    inject(system, GetParam(), caller.handles[0]);
    ASSERT_TRUE(caller.create());
    ASSERT_EQ(system.creates.size(), 1u);
    EXPECT_EQ(system.creates[0].creation_flags & EXTENDED_STARTUPINFO_PRESENT, 0u);

    // Both switches are reset, whichever was set, and the recorded names are emptied so that the
    // checks below see the second call's lookups alone. creates is kept, so its index 1 is the
    // second call.
    system.kernel32_missing = false;
    system.missing_entry_point.clear();
    system.module_names.clear();
    system.entry_point_names.clear();
    ASSERT_TRUE(caller.create());
    EXPECT_EQ(system.module_names, std::vector<std::wstring>{L"kernel32"});
    // All three names again, in this order, also those found before the miss: with no_update the
    // first call had already found two.
    EXPECT_EQ(system.entry_point_names,
              (std::vector<std::string>{"InitializeProcThreadAttributeList",
                                        "DeleteProcThreadAttributeList", "UpdateProcThreadAttribute"}));
    ASSERT_EQ(system.creates.size(), 2u);
    EXPECT_NE(system.creates[1].creation_flags & EXTENDED_STARTUPINFO_PRESENT, 0u);
}

char const* miss_name(Fault fault)
{
    switch (fault) {
    case Fault::no_kernel32: return "NoKernel32Module";
    case Fault::no_initialize: return "NoInitializeFunction";
    case Fault::no_delete: return "NoDeleteFunction";
    default: return "NoUpdateFunction";
    }
}

void PrintTo(Fault fault, std::ostream* out)
{
    *out << miss_name(fault);
}

std::string miss_test_name(testing::TestParamInfo<Fault> const& info)
{
    return miss_name(info.param);
}

INSTANTIATE_TEST_SUITE_P(Misses, EntryPointLookup,
                         testing::Values(Fault::no_kernel32, Fault::no_initialize, Fault::no_delete,
                                         Fault::no_update),
                         miss_test_name);

// Three calls in a row give three version tests and three updates, but one module lookup and three
// entry-point lookups in all, where an unfilled cache would give three and nine.
TEST(EntryPointCache, FilledOnceWhileVersionIsTestedOnEveryCall)
{
    if (entry_points_cached()) {
        GTEST_SKIP() << "an earlier case in this process filled the entry-point cache";
    }
    FakeSystem system;
    FakeSystemPatches patches{system};
    Caller caller;
    for (int call = 0; call < 3; ++call) {
        ASSERT_TRUE(caller.create());
    }
    EXPECT_EQ(system.version_records.size(), 3u);
    EXPECT_EQ(system.module_names.size(), 1u);
    EXPECT_EQ(system.entry_point_names.size(), 3u);
    ASSERT_EQ(system.lookup_modules.size(), 3u);
    for (HMODULE module : system.lookup_modules) {
        EXPECT_EQ(module, GetModuleHandleW(L"kernel32"));
    }
    ASSERT_EQ(system.creates.size(), 3u);
    for (CreateCall const& create : system.creates) {
        EXPECT_NE(create.creation_flags & EXTENDED_STARTUPINFO_PRESENT, 0u);
    }
    EXPECT_EQ(system.updates.size(), 3u);
}

} // namespace
