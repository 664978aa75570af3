/*
 * Replaces system calls of the white-box DLL with functions that record their arguments, simulate
 * the chosen failure or pass the call on, so that tests can follow process creation without
 * starting a process. FakeSystemPatches makes one FakeSystem active and installs the patches; from
 * then on the fakes write to it through one pointer, under one mutex, because calls may come from
 * several threads. Each recorded call also checks that the calling thread holds the spawn lock.
 * The three attribute-list functions are not patched in but handed out by the fake GetProcAddress.
 */
#include "fake_system.h"

#include <cstring>
#include <stdexcept>
#include <thread>

#include "process/lock.h"

namespace {

FakeSystem* active = nullptr;
// Follows the DLL's own entry-point cache, which outlives a FakeSystem, and so is not reset when
// the patches go.
bool cached = false;
int entry_points_found = 0;

using Guard = std::lock_guard<std::mutex>;

// Called with the fakes' mutex held.
void note_lock()
{
    if (!spawn_lock_held_by_this_thread()) {
        ++active->calls_outside_lock;
    }
}

BOOL WINAPI fake_initialize(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD attribute_count, DWORD flags,
                            PSIZE_T size)
{
    Guard const guard(fake_system_mutex());
    note_lock();
    // Read before the sizing answer overwrites the size.
    active->initialize_calls.push_back({list, attribute_count, flags, *size});
    if (list == nullptr) {
        switch (active->sizing) {
        case Sizing::insufficient_buffer:
            *size = FAKE_LIST_SIZE;
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        case Sizing::succeeds:
            *size = FAKE_LIST_SIZE;
            return TRUE;
        case Sizing::fails:
            SetLastError(SIZING_ERROR);
            return FALSE;
        }
    }
    if (active->second_initialize_fails) {
        SetLastError(SECOND_INITIALIZE_ERROR);
        return FALSE;
    }
    return TRUE;
}

VOID WINAPI fake_delete(LPPROC_THREAD_ATTRIBUTE_LIST list)
{
    Guard const guard(fake_system_mutex());
    note_lock();
    active->deletes.push_back(list);
    active->record_step("list deleted");
    // Overwrites the last error, so code that does not save an earlier failure code before
    // cleaning up loses it.
    SetLastError(CLEAN_UP_ERROR);
}

BOOL WINAPI fake_update(LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute,
                        PVOID value, SIZE_T size, PVOID previous_value, PSIZE_T returned_size)
{
    Guard const guard(fake_system_mutex());
    note_lock();
    active->updates.push_back({list, flags, attribute, value, size, previous_value, returned_size});
    if (active->update_fails) {
        SetLastError(UPDATE_ERROR);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI fake_verify_version_info(LPOSVERSIONINFOEXW record, DWORD type_mask, DWORDLONG condition_mask)
{
    Guard const guard(fake_system_mutex());
    note_lock();
    active->version_records.push_back(*record);
    active->version_type_masks.push_back(type_mask);
    active->version_condition_masks.push_back(condition_mask);
    if (!active->version_answer) {
        SetLastError(ERROR_OLD_WIN_VERSION);
        return FALSE;
    }
    return TRUE;
}

HMODULE WINAPI fake_get_module_handle(LPCWSTR name)
{
    Guard const guard(fake_system_mutex());
    note_lock();
    active->module_names.emplace_back(name != nullptr ? name : L"(null)");
    // A new lookup starts from none found. Without this, two hits left from a miss on the third
    // name would make the retry's first hit count as the full set.
    entry_points_found = 0;
    if (active->kernel32_missing) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return GetModuleHandleW(name);
}

FARPROC WINAPI fake_get_proc_address(HMODULE module, LPCSTR name)
{
    // GetProcAddress also takes an ordinal in place of a name: 5 arrives as the pointer value 5,
    // which strcmp must not follow.
    if (HIWORD(reinterpret_cast<ULONG_PTR>(name)) == 0) {
        return GetProcAddress(module, name);
    }
    void* fake = nullptr;
    if (std::strcmp(name, "InitializeProcThreadAttributeList") == 0) {
        fake = reinterpret_cast<void*>(&fake_initialize);
    } else if (std::strcmp(name, "DeleteProcThreadAttributeList") == 0) {
        fake = reinterpret_cast<void*>(&fake_delete);
    } else if (std::strcmp(name, "UpdateProcThreadAttribute") == 0) {
        fake = reinterpret_cast<void*>(&fake_update);
    } else {
        return GetProcAddress(module, name);
    }
    Guard const guard(fake_system_mutex());
    note_lock();
    active->entry_point_names.emplace_back(name);
    active->lookup_modules.push_back(module);
    if (active->missing_entry_point == name) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    if (++entry_points_found == 3) {
        cached = true;
    }
    return reinterpret_cast<FARPROC>(fake);
}

LPVOID WINAPI fake_heap_alloc(HANDLE heap, DWORD flags, SIZE_T size)
{
    Guard const guard(fake_system_mutex());
    note_lock();
    void* block = nullptr;
    if (active->heap_alloc_fails) {
        SetLastError(HEAP_ALLOC_ERROR);
    } else {
        block = HeapAlloc(heap, flags, size);
    }
    active->heap_allocs.push_back({heap, flags, size, block});
    return block;
}

BOOL WINAPI fake_heap_free(HANDLE heap, DWORD flags, LPVOID block)
{
    BOOL const freed = HeapFree(heap, flags, block);
    Guard const guard(fake_system_mutex());
    note_lock();
    active->heap_frees.push_back({heap, flags, block});
    active->record_step("block freed");
    SetLastError(CLEAN_UP_ERROR);
    return freed;
}

BOOL WINAPI fake_set_handle_information(HANDLE handle, DWORD mask, DWORD flags)
{
    Guard const guard(fake_system_mutex());
    note_lock();
    active->marks.push_back({handle, mask, flags});
    if (handle == active->unmarkable) {
        SetLastError(MARK_ERROR);
        return FALSE;
    }
    return SetHandleInformation(handle, mask, flags);
}

// The rejection of an argument calls nothing else: this shows that it, too,
// happens under the lock.
VOID WINAPI fake_set_last_error(DWORD error)
{
    {
        Guard const guard(fake_system_mutex());
        note_lock();
    }
    // Set last, after the mutex is released, so that the bookkeeping cannot disturb the value the
    // caller will read.
    SetLastError(error);
}

BOOL WINAPI fake_create_process(LPCWSTR application_name, LPWSTR command_line,
                                LPSECURITY_ATTRIBUTES process_attributes,
                                LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit_handles,
                                DWORD creation_flags, LPVOID environment, LPCWSTR current_directory,
                                LPSTARTUPINFOW startup_info, LPPROCESS_INFORMATION process_information)
{
    std::function<void()> while_creating;
    {
        Guard const guard(fake_system_mutex());
        note_lock();
        CreateCall call{application_name, command_line, process_attributes, thread_attributes,
                        inherit_handles, creation_flags, environment, current_directory, {},
                        process_information};
        // Copies no more than cb says the record holds. In a 32-bit build a cb of 68 leaves the
        // list pointer null, while 72 brings it in.
        std::memcpy(&call.startup_info, startup_info,
                    startup_info->cb < sizeof call.startup_info ? startup_info->cb
                                                                : sizeof call.startup_info);
        active->creates.push_back(call);
        active->record_step("create begins");
        while_creating = active->while_creating;
    }
    // Runs on a copy and without the mutex, which is not recursive: a callback that waits for
    // another thread's fake call would otherwise deadlock.
    if (while_creating) {
        while_creating();
    }
    Guard const guard(fake_system_mutex());
    active->record_step("create ends");
    if (active->create_fails) {
        SetLastError(CREATE_ERROR);
        return FALSE;
    }
    *process_information = fake_process_information();
    return TRUE;
}

} // namespace

// Made-up values that name no process, fit for comparing only. The structure has no padding, so
// memcmp on it is exact.
PROCESS_INFORMATION fake_process_information()
{
    PROCESS_INFORMATION information;
    information.hProcess = reinterpret_cast<HANDLE>(0x7A10);
    information.hThread = reinterpret_cast<HANDLE>(0x7A20);
    information.dwProcessId = 0x7A30;
    information.dwThreadId = 0x7A40;
    return information;
}

// Expects the fakes' mutex to be held; the thread id lets a test see how the steps of several
// threads interleave.
void FakeSystem::record_step(char const* what)
{
    steps.push_back({GetCurrentThreadId(), what});
}

FakeSystemPatches::FakeSystemPatches(FakeSystem& system)
{
    // Thrown before anything changes, and the destructor does not run after a throwing
    // constructor, so the earlier installation stays in force.
    if (active != nullptr) {
        throw std::logic_error("fakes are installed already");
    }
    // Set before the first patch goes in, because a fake follows this pointer without testing it.
    active = &system;
    struct Fake {
        char const* name;
        void const* function;
    };
    Fake const fakes[] = {
        {"VerifyVersionInfoW", reinterpret_cast<void const*>(&fake_verify_version_info)},
        {"GetModuleHandleW", reinterpret_cast<void const*>(&fake_get_module_handle)},
        {"GetProcAddress", reinterpret_cast<void const*>(&fake_get_proc_address)},
        {"HeapAlloc", reinterpret_cast<void const*>(&fake_heap_alloc)},
        {"HeapFree", reinterpret_cast<void const*>(&fake_heap_free)},
        {"SetHandleInformation", reinterpret_cast<void const*>(&fake_set_handle_information)},
        {"CreateProcessW", reinterpret_cast<void const*>(&fake_create_process)},
        {"SetLastError", reinterpret_cast<void const*>(&fake_set_last_error)},
    };
    for (Fake const& fake : fakes) {
        patches.push_back(std::make_unique<ImportPatch>(whitebox_module(), "KERNEL32.dll", fake.name,
                                                        fake.function));
    }
}

FakeSystemPatches::~FakeSystemPatches()
{
    // Patches first, so that the patched imports stop leading to the fakes before the pointer is
    // cleared.
    patches.clear();
    active = nullptr;
}

std::mutex& fake_system_mutex()
{
    static std::mutex mutex;
    return mutex;
}

bool entry_points_cached()
{
    return cached;
}

CRITICAL_SECTION* spawn_lock_section()
{
    // The lock's address is that of its critical section.
    return reinterpret_cast<CRITICAL_SECTION*>(&spawn_lock);
}

// OwningThread holds the owner's thread id in the shape of a handle. Reading it without entering
// is enough here: while another thread owns the section, the id found is never this thread's.
bool spawn_lock_held_by_this_thread()
{
    CRITICAL_SECTION const* section = spawn_lock_section();
    return section->RecursionCount > 0
        && section->OwningThread == reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
}

// Needs a second thread because a critical section lets its owner in again. Trying instead of
// waiting turns a lock left held into false rather than a hang, and join comes before entered is
// read.
bool spawn_lock_free_for_another_thread()
{
    bool entered = false;
    std::thread other([&entered] {
        if (TryEnterCriticalSection(spawn_lock_section())) {
            entered = true;
            LeaveCriticalSection(spawn_lock_section());
        }
    });
    other.join();
    return entered;
}
