#ifndef EXEXTRA_TESTS_PROCESS_FAKE_SYSTEM_H
#define EXEXTRA_TESTS_PROCESS_FAKE_SYSTEM_H

// Stand-ins for the system calls that process creation makes, put into the
// white-box DLL's import table (and handed out by its GetProcAddress). Each
// one records what it was given and answers as the test asks; those that do
// not fail call the real function where one is needed.

#include <windows.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "import_patch.h"

// What the sizing call reports and the list block is made of.
constexpr SIZE_T FAKE_LIST_SIZE = 48;

// Left by the fakes that clean up, so that a reason for failure that is not
// restored afterwards shows.
constexpr DWORD CLEAN_UP_ERROR = ERROR_GEN_FAILURE;

// Left by the fake that fails, one code each.
constexpr DWORD SIZING_ERROR = ERROR_NOT_SUPPORTED;
constexpr DWORD HEAP_ALLOC_ERROR = ERROR_NOT_ENOUGH_MEMORY;
constexpr DWORD SECOND_INITIALIZE_ERROR = ERROR_INVALID_DATA;
constexpr DWORD UPDATE_ERROR = ERROR_BAD_LENGTH;
constexpr DWORD CREATE_ERROR = ERROR_FILE_NOT_FOUND;
constexpr DWORD MARK_ERROR = ERROR_ACCESS_DENIED;

// What the fake CreateProcessW writes on success: no real process exists.
PROCESS_INFORMATION fake_process_information();

enum class Sizing { insufficient_buffer, succeeds, fails };

struct InitializeCall {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    DWORD attribute_count;
    DWORD flags;
    SIZE_T size_given;
};

struct HeapAllocCall {
    HANDLE heap;
    DWORD flags;
    SIZE_T size;
    void* block;
};

struct UpdateCall {
    LPPROC_THREAD_ATTRIBUTE_LIST list;
    DWORD flags;
    DWORD_PTR attribute;
    void* value;
    SIZE_T size;
    void* previous_value;
    SIZE_T* returned_size;
};

struct HeapFreeCall {
    HANDLE heap;
    DWORD flags;
    void* block;
};

struct MarkCall {
    HANDLE handle;
    DWORD mask;
    DWORD flags;
};

struct CreateCall {
    LPCWSTR application_name;
    LPWSTR command_line;
    LPSECURITY_ATTRIBUTES process_attributes;
    LPSECURITY_ATTRIBUTES thread_attributes;
    BOOL inherit_handles;
    DWORD creation_flags;
    LPVOID environment;
    LPCWSTR current_directory;
    STARTUPINFOEXW startup_info; // as much of it as the fake could read
    LPPROCESS_INFORMATION process_information;
};

// One step seen by the fakes, for tests of the order between threads.
struct Step {
    DWORD thread;
    std::string what;
};

struct FakeSystem {
    // How the fakes answer.
    BOOL version_answer = TRUE;
    bool kernel32_missing = false;
    std::string missing_entry_point;
    Sizing sizing = Sizing::insufficient_buffer;
    bool heap_alloc_fails = false;
    bool second_initialize_fails = false;
    bool update_fails = false;
    bool create_fails = false;
    HANDLE unmarkable = nullptr;
    // Runs inside the fake CreateProcessW, outside the fakes' own mutex.
    std::function<void()> while_creating;

    // What they saw.
    std::vector<OSVERSIONINFOEXW> version_records;
    std::vector<DWORD> version_type_masks;
    std::vector<DWORDLONG> version_condition_masks;
    std::vector<std::wstring> module_names;
    std::vector<HMODULE> lookup_modules;
    std::vector<std::string> entry_point_names;
    std::vector<InitializeCall> initialize_calls;
    std::vector<HeapAllocCall> heap_allocs;
    std::vector<UpdateCall> updates;
    std::vector<LPPROC_THREAD_ATTRIBUTE_LIST> deletes;
    std::vector<HeapFreeCall> heap_frees;
    std::vector<MarkCall> marks;
    std::vector<CreateCall> creates;
    std::vector<Step> steps;
    int calls_outside_lock = 0;

    void record_step(char const* what);
};

// Installs the fakes into the white-box DLL for the life of the object and
// points them at `system`; the attribute-list functions reach the DLL through
// its GetProcAddress. Only one may exist at a time.
class FakeSystemPatches {
public:
    explicit FakeSystemPatches(FakeSystem& system);
    ~FakeSystemPatches();

    FakeSystemPatches(FakeSystemPatches const&) = delete;
    FakeSystemPatches& operator=(FakeSystemPatches const&) = delete;

private:
    std::vector<std::unique_ptr<ImportPatch>> patches;
};

// Guards every FakeSystem record: calls may come from several threads.
std::mutex& fake_system_mutex();

// True once the DLL has been handed all three fake attribute-list functions in
// one lookup: from then on its process-wide cache holds them and it looks no
// more. Each test process starts with it false.
bool entry_points_cached();

// The library's spawn lock as a critical section.
CRITICAL_SECTION* spawn_lock_section();
bool spawn_lock_held_by_this_thread();
// Whether a thread other than this one can take the spawn lock now.
bool spawn_lock_free_for_another_thread();

#endif
