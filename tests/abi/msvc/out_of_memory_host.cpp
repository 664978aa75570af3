// A host built by clang for the Microsoft ABI, with exceptions, against
// msvcrt: the constructor's out-of-memory exception is that compiler's own
// std::bad_alloc to it.
#include "exextra.h"
#include "host_support.h"

// Declared as that compiler's headers have them; the catch clauses match by
// the decorated type names, and what() is the object's second virtual slot.
namespace std {
class exception {
public:
    // Must stay declared before what(): the order of declaration sets the order of the virtual
    // slots.
    virtual ~exception();
    virtual char const* what() const;

private:
    char const* text;
    bool do_free;
};
class bad_alloc : public exception {};
} // namespace std

// Global rather than in std, as the decorated vftable name below shows; the using-declaration
// supplies the std::type_info that typeid requires.
class type_info {
public:
    virtual ~type_info();
    char const* name() const;

private:
    void* undecorated;
    // First character of a name that runs on past the declared size, so sizeof does not cover a
    // whole descriptor.
    char decorated[1];
};
namespace std {
using ::type_info;
}

// The type descriptors this compiler emits for catch clauses point at the
// type_info vftable, which msvcrt does not export; matching never reads it.
asm(R"(
    .data
    .globl "??_7type_info@@6B@"
"??_7type_info@@6B@":
    .quad 0
    .text
)");

namespace {

// x64 adds the image base from which the throw information's offsets count.
#if defined(_WIN64)
DWORD const THROW_PARAMETER_COUNT = 4;
#else
// The magic number, the object and the throw information, with no image base.
DWORD const THROW_PARAMETER_COUNT = 3;
#endif

// Replaces malloc only in exextra.dll's import table; the host's own import of malloc is not
// touched.
void* __cdecl failing_malloc(SIZE_T)
{
    return nullptr;
}

// Creations of the constructor, counted and passed on.
int creations = 0;
// Each pointer is filled from ImportPatch::original() right after its patch goes in. A facade
// constructed between the two steps would make the counting function call through null.
void* original_create_event = nullptr;
void* original_create_mapping = nullptr;
void* original_map_view = nullptr;
void* original_duplicate = nullptr;

using CreateEventFunction = HANDLE(__stdcall*)(void*, BOOL, BOOL, wchar_t const*);
using CreateMappingFunction = HANDLE(__stdcall*)(HANDLE, void*, DWORD, DWORD, DWORD, wchar_t const*);
using MapViewFunction = void*(__stdcall*)(HANDLE, DWORD, DWORD, DWORD, SIZE_T);
using DuplicateFunction = BOOL(__stdcall*)(HANDLE, HANDLE, HANDLE, HANDLE*, DWORD, BOOL, DWORD);

// Counts the attempt before its outcome is known, so a failed creation counts too. Under __stdcall
// the callee pops the arguments, so on 32-bit the parameter list here must match the real
// function's exactly.
HANDLE __stdcall counting_create_event(void* security, BOOL manual, BOOL initial, wchar_t const* name)
{
    ++creations;
    return reinterpret_cast<CreateEventFunction>(original_create_event)(security, manual, initial, name);
}

HANDLE __stdcall counting_create_mapping(HANDLE file, void* security, DWORD protection, DWORD high, DWORD low,
                                         wchar_t const* name)
{
    ++creations;
    return reinterpret_cast<CreateMappingFunction>(original_create_mapping)(file, security, protection, high, low,
                                                                            name);
}

void* __stdcall counting_map_view(HANDLE mapping, DWORD access, DWORD high, DWORD low, SIZE_T size)
{
    ++creations;
    return reinterpret_cast<MapViewFunction>(original_map_view)(mapping, access, high, low, size);
}

BOOL __stdcall counting_duplicate(HANDLE source_process, HANDLE source, HANDLE target_process, HANDLE* target,
                                  DWORD access, BOOL inherit, DWORD options)
{
    ++creations;
    return reinterpret_cast<DuplicateFunction>(original_duplicate)(source_process, source, target_process, target,
                                                                   access, inherit, options);
}

// The last C++ exception raised, as the system dispatched it.
ExceptionRecord last_raised = {};

// Runs before the search for catch clauses. The record is copied by value because the system's own
// is valid only during dispatch, while host_main reads it after the catch has finished.
long __stdcall record_cxx_exception(ExceptionPointers* pointers)
{
    if (pointers->record->code == CXX_EXCEPTION_CODE) {
        last_raised = *pointers->record;
    }
    return 0; // EXCEPTION_CONTINUE_SEARCH
}

// Set to zero by each catch function before its try block and read inside the handler, so it
// counts just the locals unwound on the way there.
int destroyed = 0;
// Never reset, so a single check after the three attempts covers them all.
bool constructor_returned = false;

struct Sentinel {
    ~Sentinel() { ++destroyed; }
};

// Kept out of line so that the exception has to unwind a frame between the constructor and the
// catch. On a throw inner is destroyed but facade is not, since its constructor never completed.
__attribute__((noinline)) void construct_between_locals()
{
    Sentinel inner;
    ExExtra facade;
    constructor_returned = true;
    facade.Terminate(0);
}

// The starting value -1 in destroyed_at_catch tells "nothing was caught" apart from "caught with
// no local destroyed". Pointers that a handler cannot fill stay null.
struct Outcome {
    bool caught;
    int destroyed_at_catch;
    char const* what;
    char const* type_name;
    bool is_bad_alloc;
};

// The count reaches 2 before the handler body runs: inner goes as construct_between_locals
// unwinds, then outer as the try block is left.
__attribute__((noinline)) Outcome catch_as_bad_alloc()
{
    Outcome outcome = {false, -1, nullptr, nullptr, false};
    destroyed = 0;
    try {
        Sentinel outer;
        construct_between_locals();
    } catch (std::bad_alloc& caught) {
        outcome = {true, destroyed, caught.what(), nullptr, false};
    }
    return outcome;
}

// Catches through the base class, so typeid and dynamic_cast must find the real type from the
// thrown object's own run-time type information.
__attribute__((noinline)) Outcome catch_as_exception()
{
    Outcome outcome = {false, -1, nullptr, nullptr, false};
    destroyed = 0;
    try {
        Sentinel outer;
        construct_between_locals();
    } catch (std::exception& caught) {
        outcome = {true, destroyed, caught.what(), typeid(caught).name(),
                   dynamic_cast<std::bad_alloc*>(&caught) != nullptr};
    }
    return outcome;
}

// A catch-all gives no access to the object, so only the catch itself and the unwinding are
// reported.
__attribute__((noinline)) Outcome catch_anything()
{
    Outcome outcome = {false, -1, nullptr, nullptr, false};
    destroyed = 0;
    try {
        Sentinel outer;
        construct_between_locals();
    } catch (...) {
        outcome = {true, destroyed, nullptr, nullptr, false};
    }
    return outcome;
}

} // namespace

extern "C" int __cdecl host_main()
{
    void* const recorder = AddVectoredExceptionHandler(1, &record_cxx_exception);
    // Taken before any facade exists, as the baseline for both later handle counts.
    long const handles_before = count_process_handles();
    check(handles_before > 0, "the handle table can be read");

    // These four patches outlast both blocks below, so one counter serves the failing and the
    // succeeding constructions.
    ImportPatch event("KERNEL32.dll", "CreateEventW", reinterpret_cast<void const*>(&counting_create_event));
    original_create_event = event.original();
    ImportPatch mapping("KERNEL32.dll", "CreateFileMappingW", reinterpret_cast<void const*>(&counting_create_mapping));
    original_create_mapping = mapping.original();
    ImportPatch view("KERNEL32.dll", "MapViewOfFile", reinterpret_cast<void const*>(&counting_map_view));
    original_map_view = view.original();
    ImportPatch duplicate("KERNEL32.dll", "DuplicateHandle", reinterpret_cast<void const*>(&counting_duplicate));
    original_duplicate = duplicate.original();

    {
        // Scoped to this block: its destructor puts the real malloc back before the next block
        // constructs a facade.
        ImportPatch no_memory("msvcrt.dll", "malloc", reinterpret_cast<void const*>(&failing_malloc));

        Outcome const as_bad_alloc = catch_as_bad_alloc();
        check(as_bad_alloc.caught, "catch (std::bad_alloc&) catches it");
        check(as_bad_alloc.destroyed_at_catch == 2, "the locals between the raise and the catch were destroyed");
        check(as_bad_alloc.what != nullptr && strcmp(as_bad_alloc.what, "bad allocation") == 0,
              "what() reads \"bad allocation\"");
        // last_raised still holds the first attempt here; the next catch function overwrites it.
        check(last_raised.flags == EXCEPTION_NONCONTINUABLE && last_raised.parameter_count == THROW_PARAMETER_COUNT &&
                  last_raised.parameters[0] == CXX_THROW_MAGIC && last_raised.parameters[1] != 0 &&
                  last_raised.parameters[2] != 0,
              "raised non-continuable with the magic number, the object and the throw information");
#if defined(_WIN64)
        check(last_raised.parameters[3] == reinterpret_cast<ULONG_PTR>(GetModuleHandleW(L"exextra.dll")),
              "the throw information's offsets count from exextra.dll's image base");
#endif

        Outcome const as_exception = catch_as_exception();
        check(as_exception.caught && as_exception.destroyed_at_catch == 2, "catch (std::exception&) catches it");
        check(as_exception.what != nullptr && strcmp(as_exception.what, "bad allocation") == 0,
              "what() through std::exception reads \"bad allocation\"");
        check(as_exception.type_name != nullptr && strcmp(as_exception.type_name, "class std::bad_alloc") == 0,
              "typeid names std::bad_alloc");
        check(as_exception.is_bad_alloc, "dynamic_cast from std::exception finds the std::bad_alloc");

        Outcome const anything = catch_anything();
        check(anything.caught && anything.destroyed_at_catch == 2, "catch (...) catches it");

        check(!constructor_returned, "the constructor never returned");
        // Zero after three attempts means that the constructor gives up before it reaches any of
        // the four patched calls.
        check(creations == 0, "no event, mapping, view or host-process handle was created");
        check(count_process_handles() == handles_before, "no new handle");
    }

    {
        ExExtra facade;
        // Event, mapping, view, and the first facade's host-process handle.
        check(creations == 4, "with memory available the constructor creates what a link holds");
        // Three, not four, because a mapped view is an address and not a handle. The comparison is
        // a lower bound, so further handles opened meanwhile do not fail it.
        check(count_process_handles() >= handles_before + 3, "and the handle count sees it");
        check(!facade.extract_file(nullptr, nullptr), "the new facade answers a rejected request");
        facade.Terminate(0);
    }

    (void)RemoveVectoredExceptionHandler(recorder);
    // Ends the process, so the destructors of the four patches above do not run.
    finish();
}
