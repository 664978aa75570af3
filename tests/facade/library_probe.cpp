// Loads the copy of exextra.dll beside it, without linking it, and reports
// what loading and unloading do. One argument names the check:
//   load          neither loading nor unloading without a facade creates,
//                 closes or starts anything;
//   unload-order  with a facade, unloading closes the host-process handle
//                 before it deletes the spawn lock.
// Exit code 0 when the check holds; the findings go to standard output.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "handle_count.h"
#include "import_patch.h"
#include "export_names.h"
#include "probe.h"

namespace {

#pragma GCC diagnostic ignored "-Wattributes" // thiscall on a pointer to a free function

// The module goes away with its import table: slots are written once and
// never restored.
void replace_import(HMODULE module, char const* function, void const* replacement)
{
    // The slot belongs to the given module's import table, so only that module's calls are
    // diverted. The probe's own calls still reach the system, which lets the recorders below call
    // the real function by name without recursing.
    void** const slot = find_import_slot(module, "KERNEL32.dll", function);
    DWORD protection = 0;
    // The slot may lie in read-only memory, so it is made writable for the one store; the old
    // protection is kept to be put back afterwards.
    if (slot == nullptr || !VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection)) {
        std::printf("cannot patch %s\n", function);
        // Ends the whole probe, because a check with a recorder left out could seem to hold merely
        // by seeing nothing.
        std::exit(70);
    }
    *slot = const_cast<void*>(replacement);
    (void)VirtualProtect(slot, sizeof *slot, protection, &protection);
}

// One word per recorded call, each followed by a space, in call order. Positions in this string
// therefore show which call came first.
std::string events;
int duplications = 0;
// Null until failing_create_process sees a held section; recording_delete_critical_section
// compares addresses against it.
CRITICAL_SECTION* spawn_lock_section = nullptr;

BOOL WINAPI recording_close_handle(HANDLE handle)
{
    // The access has to be read before the close, while the handle still names an object.
    // SYNCHRONIZE and nothing more marks the host-process handle; a handle whose access cannot be
    // read gives 0 and is recorded as another one.
    events += granted_access(handle) == SYNCHRONIZE ? "close-host-process " : "close-other ";
    return CloseHandle(handle);
}

BOOL WINAPI recording_duplicate_handle(HANDLE source_process, HANDLE source, HANDLE target_process,
                                       LPHANDLE target, DWORD access, BOOL inherit, DWORD options)
{
    ++duplications;
    return DuplicateHandle(source_process, source, target_process, target, access, inherit, options);
}

// The spawn lock is the section held while the library creates a process.
DWORD main_thread = 0;
// Works as a stack: the section entered last is at the back, and one entered twice is listed
// twice.
std::vector<CRITICAL_SECTION*> held;

void WINAPI recording_enter_critical_section(CRITICAL_SECTION* section)
{
    // Entered first and listed afterwards, so a section is in the list only once this thread owns
    // it.
    EnterCriticalSection(section);
    if (GetCurrentThreadId() == main_thread) {
        held.push_back(section);
    }
}

void WINAPI recording_leave_critical_section(CRITICAL_SECTION* section)
{
    // Pops only when the section left is the one entered last, so the list relies on sections
    // being left in reverse order. The thread test comes first, which keeps other threads from
    // touching the vector here.
    if (GetCurrentThreadId() == main_thread && !held.empty() && held.back() == section) {
        held.pop_back();
    }
    LeaveCriticalSection(section);
}

BOOL WINAPI failing_create_process(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL,
                                   DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION)
{
    // The innermost section held at this moment is taken as the spawn lock. Failing the call means
    // no worker process is started by the extraction.
    if (!held.empty()) {
        spawn_lock_section = held.back();
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
}

void WINAPI recording_delete_critical_section(CRITICAL_SECTION* section)
{
    // Compares the address only. The section must have been identified earlier, or the spawn
    // lock's deletion would be recorded as another one.
    events += section == spawn_lock_section ? "delete-spawn-lock " : "delete-other ";
    DeleteCriticalSection(section);
}

// Compares handle and thread counts around the load, and records closes and duplications during
// the unload. Returns 0 when nothing changed, 1 when something did and 71 when the library cannot
// be loaded.
int check_load()
{
    long const handles_before = count_process_handles();
    long const threads_before = count_process_threads();
    HMODULE const module = LoadLibraryW(L"exextra.dll");
    if (module == nullptr) {
        std::printf("exextra.dll does not load\n");
        return 71;
    }
    long const handles_loaded = count_process_handles();
    long const threads_loaded = count_process_threads();
    // The slots exist only once the module is loaded, so the recorders see the unload alone; what
    // loading does is judged by the counts.
    replace_import(module, "CloseHandle", reinterpret_cast<void const*>(&recording_close_handle));
    replace_import(module, "DuplicateHandle", reinterpret_cast<void const*>(&recording_duplicate_handle));
    (void)FreeLibrary(module);
    long const handles_unloaded = count_process_handles();

    // The count must see a handle that really is left open.
    HANDLE const control = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // With 40 handles before, this must read 41. A count that stayed at 40 would make the
    // comparisons above pass without proving anything.
    long const handles_control = count_process_handles();
    (void)CloseHandle(control);

    std::printf("handles: before %ld, loaded %ld, unloaded %ld, one more open %ld\n", handles_before,
                handles_loaded, handles_unloaded, handles_control);
    std::printf("threads: before %ld, loaded %ld\n", threads_before, threads_loaded);
    std::printf("at unload: %d duplications, events: %s\n", duplications, events.c_str());
    // The tests against zero rule out failed counts, such as the -1 of count_process_threads,
    // which would otherwise equal each other.
    bool const holds = handles_before >= 0 && handles_loaded == handles_before
        && handles_unloaded == handles_before && handles_control == handles_before + 1
        && threads_before > 0 && threads_loaded == threads_before && duplications == 0
        && events.empty();
    return holds ? 0 : 1;
}

#if defined(__i386__)
// On 32-bit x86 a member function built by GCC for Windows expects its object in the ecx register.
// Called through a plain pointer without this attribute, it would take its object from the wrong
// place.
#define MEMBER_CALL __attribute__((thiscall))
#else
#define MEMBER_CALL
#endif
using ConstructFacade = void*(MEMBER_CALL *)(void*);
using ExtractFile = bool(MEMBER_CALL *)(void const*, char const*, char const*);

// Makes one failing extraction to learn which section is the spawn lock, then unloads the library
// and compares the positions of the two events. Exit codes 71 to 73 mean the check could not be
// set up.
int check_unload_order()
{
    HMODULE const module = LoadLibraryW(L"exextra.dll");
    if (module == nullptr) {
        std::printf("exextra.dll does not load\n");
        return 71;
    }
    auto const construct = reinterpret_cast<ConstructFacade>(
        reinterpret_cast<void*>(GetProcAddress(module, CONSTRUCTOR_EXPORT)));
    auto const extract_file = reinterpret_cast<ExtractFile>(
        reinterpret_cast<void*>(GetProcAddress(module, EXTRACT_FILE_EXPORT)));
    // Checked before either pointer is called, since GetProcAddress gives null for a name the
    // module does not export.
    if (construct == nullptr || extract_file == nullptr) {
        std::printf("exports missing\n");
        return 72;
    }
    // Room for one pointer, so this relies on the facade being no larger. No destructor is called
    // on it before the unload.
    alignas(void*) static unsigned char facade[sizeof(void*)];
    (void)construct(facade);

    // Must be set before the section recorders go in, because they ignore a thread whose id does
    // not match.
    main_thread = GetCurrentThreadId();
    replace_import(module, "EnterCriticalSection",
                   reinterpret_cast<void const*>(&recording_enter_critical_section));
    replace_import(module, "LeaveCriticalSection",
                   reinterpret_cast<void const*>(&recording_leave_critical_section));
    replace_import(module, "CreateProcessW", reinterpret_cast<void const*>(&failing_create_process));
    (void)extract_file(facade, "first", "second");
    // Without a known spawn lock, each deletion at unload would be recorded as "delete-other" and
    // the order could not be judged.
    if (spawn_lock_section == nullptr) {
        std::printf("no lock was held while a process was created\n");
        return 73;
    }

    // Installed only after the extraction, so closes made during construction and extraction do
    // not get into the events.
    replace_import(module, "CloseHandle", reinterpret_cast<void const*>(&recording_close_handle));
    replace_import(module, "DeleteCriticalSection",
                   reinterpret_cast<void const*>(&recording_delete_critical_section));
    (void)FreeLibrary(module);
    std::printf("at unload: %s\n", events.c_str());
    // For "close-host-process delete-spawn-lock " the positions are 0 and 19, and the order holds.
    // The further search from just past the first match rejects a second close of such a handle.
    std::string::size_type const closed = events.find("close-host-process ");
    std::string::size_type const deleted = events.find("delete-spawn-lock ");
    bool const holds = closed != std::string::npos && deleted != std::string::npos && closed < deleted
        && events.find("close-host-process ", closed + 1) == std::string::npos;
    return holds ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    // The argument count is tested first, so a start without arguments falls through to the usage
    // text and code 64.
    if (argc > 1 && std::strcmp(argv[1], "load") == 0) {
        return check_load();
    }
    if (argc > 1 && std::strcmp(argv[1], "unload-order") == 0) {
        return check_unload_order();
    }
    std::printf("usage: library_probe load|unload-order\n");
    return 64;
}
