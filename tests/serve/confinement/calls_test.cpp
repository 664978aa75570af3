// What confinement asks of the system that Wine accepts and ignores (the
// job's limits, the UI restrictions, the mitigation policies), and the DLL
// search calls behind their fallbacks, checked by the calls and arguments
// the loop makes, in order; and that a function the system lacks or refuses
// is skipped while the worker still serves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "confined_host.h"

namespace {

using Lines = std::vector<std::string>;

unsigned long long const DEFAULT_MEMORY = 1ull << 30;
// The reference worker's: 2 GiB on x64; 1.75 GiB for a 32-bit worker's 2 GiB of address space.
unsigned long long const REFERENCE_MEMORY = sizeof(void*) == 8 ? 2048ull << 20 : 1792ull << 20;

std::string const DLL_DIRECTORIES = "SetDefaultDllDirectories 0x800";    // LOAD_LIBRARY_SEARCH_SYSTEM32
std::string const CURRENT_FOLDER_OUT = "SetDllDirectoryW \"\"";
std::string const SEARCH_MODE = "SetSearchPathMode 0x8001";              // safe, permanent
std::string const ASSIGN = "AssignProcessToJobObject self";
std::string const UI = "SetInformationJobObject ui-restrictions 0xff";  // every JOB_OBJECT_UILIMIT_*
std::string const NO_CHILDREN = "SetProcessMitigationPolicy child-process 0x1";
std::string const NO_DYNAMIC_CODE = "SetProcessMitigationPolicy dynamic-code 0x1";
std::string const NO_EXTENSION_POINTS = "SetProcessMitigationPolicy extension-point-disable 0x1";
// No remote images, no low-label images, System32's first.
std::string const IMAGE_LOADS = "SetProcessMitigationPolicy image-load 0x7";
std::string const SYSTEM_FONTS = "SetProcessMitigationPolicy font-disable 0x1";

std::string limits(bool one_process, unsigned long long memory)
{
    return std::string("SetInformationJobObject limits") + (one_process ? " active-process=1" : "")
           + (memory != 0 ? " job-memory=" + std::to_string(memory) : "")
           + " die-on-unhandled-exception kill-on-job-close";
}

Lines const POLICIES = {NO_CHILDREN, NO_DYNAMIC_CODE, NO_EXTENSION_POINTS, IMAGE_LOADS, SYSTEM_FONTS};

Lines joined(std::vector<Lines> const& parts)
{
    Lines all;
    for (Lines const& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

Lines everything(unsigned long long memory)
{
    return joined({{DLL_DIRECTORIES, SEARCH_MODE, limits(true, memory), ASSIGN, UI}, POLICIES});
}

Lines with_refused(Lines lines)
{
    for (std::string& line : lines) {
        line += " refused";
    }
    return lines;
}

struct Case {
    char const* name;
    wchar_t const* program;
    WorkerSetting setting;
    Lines calls;
    char const* request;
    DWORD answer;
};

void check(std::vector<Case> const& cases)
{
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded const recorded = record_calls(c.program, c.setting, c.request);
        EXPECT_EQ(recorded.answer, c.answer) << "the worker serves";
        EXPECT_EQ(recorded.calls, c.calls);
    }
}

} // namespace

TEST(ConfinementCalls, EveryFormSetsEveryLimitAndPolicy)
{
    check({
        {"extended form", CONFINEMENT_WORKER, {"", "", ""}, everything(DEFAULT_MEMORY), "7", 7},
        {"three-argument form", CONFINEMENT_WORKER, {"plain", "", ""}, everything(DEFAULT_MEMORY), "7", 7},
        // A source that does not exist: answered, and false.
        {"reference worker", L"recorded_reference_worker.exe", {"", "", ""}, everything(REFERENCE_MEMORY),
         "no such source", 0},
    });
}

TEST(ConfinementCalls, OptionsTurnOffOnlyWhatTheyName)
{
    check({
        {"children allowed", CONFINEMENT_WORKER, {"children", "", ""},
         joined({{DLL_DIRECTORIES, SEARCH_MODE, limits(false, DEFAULT_MEMORY), ASSIGN, UI},
                 {NO_DYNAMIC_CODE, NO_EXTENSION_POINTS, IMAGE_LOADS, SYSTEM_FONTS}}),
         "7", 7},
        {"dynamic code allowed", CONFINEMENT_WORKER, {"dynamic-code", "", ""},
         joined({{DLL_DIRECTORIES, SEARCH_MODE, limits(true, DEFAULT_MEMORY), ASSIGN, UI},
                 {NO_CHILDREN, NO_EXTENSION_POINTS, IMAGE_LOADS, SYSTEM_FONTS}}),
         "7", 7},
        {"a cap of 256 MiB", CONFINEMENT_WORKER, {"memory=268435456", "", ""}, everything(256ull << 20), "7", 7},
        {"no cap", CONFINEMENT_WORKER, {"memory=0", "", ""}, everything(0), "7", 7},
    });
}

TEST(ConfinementCalls, WhatTheSystemLacksOrRefusesIsSkipped)
{
    Lines const job = {limits(true, DEFAULT_MEMORY), ASSIGN, UI};
    check({
        // Vista and 7 without KB2533623: the current folder leaves the search.
        {"no SetDefaultDllDirectories", CONFINEMENT_WORKER, {"", "SetDefaultDllDirectories", ""},
         joined({{CURRENT_FOLDER_OUT, SEARCH_MODE}, job, POLICIES}), "7", 7},
        {"SetDefaultDllDirectories refused", CONFINEMENT_WORKER, {"", "", "SetDefaultDllDirectories"},
         joined({{DLL_DIRECTORIES + " refused", CURRENT_FOLDER_OUT, SEARCH_MODE}, job, POLICIES}), "7", 7},
        {"no SetSearchPathMode", CONFINEMENT_WORKER, {"", "SetSearchPathMode", ""},
         joined({{DLL_DIRECTORIES}, job, POLICIES}), "7", 7},
        // Windows 7 and earlier.
        {"no SetProcessMitigationPolicy", CONFINEMENT_WORKER, {"", "SetProcessMitigationPolicy", ""},
         joined({{DLL_DIRECTORIES, SEARCH_MODE}, job}), "7", 7},
        {"none of the optional functions", CONFINEMENT_WORKER,
         {"", "SetDefaultDllDirectories,SetDllDirectoryW,SetSearchPathMode,SetProcessMitigationPolicy", ""}, job,
         "7", 7},
        // Windows 7 and earlier, for a worker already in a job: no job of its own.
        {"AssignProcessToJobObject refused", CONFINEMENT_WORKER, {"", "", "AssignProcessToJobObject"},
         joined({{DLL_DIRECTORIES, SEARCH_MODE, limits(true, DEFAULT_MEMORY), ASSIGN + " refused"}, POLICIES}),
         "in-job", 0},
        {"the job's limits refused", CONFINEMENT_WORKER, {"", "", "SetInformationJobObject"},
         joined({{DLL_DIRECTORIES, SEARCH_MODE, limits(true, DEFAULT_MEMORY) + " refused"}, POLICIES}), "in-job",
         0},
        // A system older than each policy refuses it; the next is still set.
        {"every policy refused", CONFINEMENT_WORKER, {"", "", "SetProcessMitigationPolicy"},
         joined({{DLL_DIRECTORIES, SEARCH_MODE}, job, with_refused(POLICIES)}), "7", 7},
    });
}
