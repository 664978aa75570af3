// What a MinGW host sees when the library runs out of memory for a facade.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "exextra.h"
#include "handle_count.h"
#include "import_patch.h"

namespace {

// Replaces the library's import of malloc, so that its allocations fail while the test program's
// own still succeed.
void* __cdecl failing_malloc(size_t)
{
    return nullptr;
}

// The constructor's creations, counted and passed on.
std::atomic<int> creations{0};
// Filled by CountedCreations with the addresses its patches replaced. Each counting function casts
// its pointer back to the real signature and calls through it.
void* original_create_event = nullptr;
void* original_create_mapping = nullptr;
void* original_map_view = nullptr;
void* original_duplicate = nullptr;

HANDLE WINAPI counting_create_event(LPSECURITY_ATTRIBUTES security, BOOL manual, BOOL initial, LPCWSTR name)
{
    // Counted before the call, so an attempt that fails counts as well.
    ++creations;
    return reinterpret_cast<decltype(&CreateEventW)>(original_create_event)(security, manual, initial, name);
}

HANDLE WINAPI counting_create_mapping(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protection, DWORD high,
                                      DWORD low, LPCWSTR name)
{
    ++creations;
    return reinterpret_cast<decltype(&CreateFileMappingW)>(original_create_mapping)(file, security, protection,
                                                                                    high, low, name);
}

LPVOID WINAPI counting_map_view(HANDLE mapping, DWORD access, DWORD high, DWORD low, SIZE_T size)
{
    ++creations;
    return reinterpret_cast<decltype(&MapViewOfFile)>(original_map_view)(mapping, access, high, low, size);
}

BOOL WINAPI counting_duplicate(HANDLE source_process, HANDLE source, HANDLE target_process, LPHANDLE target,
                               DWORD access, BOOL inherit, DWORD options)
{
    ++creations;
    return reinterpret_cast<decltype(&DuplicateHandle)>(original_duplicate)(source_process, source, target_process,
                                                                            target, access, inherit, options);
}

// Routes the library's four creating imports through the counting functions above. Create it
// before the facade whose creations are to be counted.
class CountedCreations {
public:
    CountedCreations()
        : event(exextra_module(), "KERNEL32.dll", "CreateEventW", reinterpret_cast<void const*>(&counting_create_event)),
          mapping(exextra_module(), "KERNEL32.dll", "CreateFileMappingW",
                  reinterpret_cast<void const*>(&counting_create_mapping)),
          view(exextra_module(), "KERNEL32.dll", "MapViewOfFile", reinterpret_cast<void const*>(&counting_map_view)),
          duplicate(exextra_module(), "KERNEL32.dll", "DuplicateHandle",
                    reinterpret_cast<void const*>(&counting_duplicate))
    {
        original_create_event = event.original<void*>();
        original_create_mapping = mapping.original<void*>();
        original_map_view = view.original<void*>();
        original_duplicate = duplicate.original<void*>();
        // Starts each test from zero, whatever an earlier one counted.
        creations = 0;
    }

private:
    ImportPatch event;
    ImportPatch mapping;
    ImportPatch view;
    ImportPatch duplicate;
};

// The head of this thread's structured-exception chain; x64 has none, and
// there the answer is always null.
void* exception_chain()
{
    void* head = nullptr;
#if defined(__i386__)
    // On 32-bit Windows fs:0 holds the thread's innermost exception registration, so equal values
    // before and after mean that no frame was left linked.
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
#endif
    return head;
}

// Shows whether an exception ran the destructors of the locals it passed on its way to the catch.
std::atomic<int> destroyed{0};
std::atomic<bool> constructor_returned{false};

struct Sentinel {
    ~Sentinel() { ++destroyed; }
};

// Kept out of line so that a real frame lies between the constructor and the test's catch. The
// sentinel comes before the facade, so it is already alive when the constructor throws and must be
// destroyed by the unwind.
__attribute__((noinline)) void construct_between_locals()
{
    Sentinel inner;
    ExExtra facade;
    // Reached only if construction succeeded; the out-of-memory test expects it to stay false.
    constructor_returned = true;
    facade.Terminate(0);
}

// Other exceptions raised inside the constructor, as a CreateEventW that
// raises before it fails. Each is continuable, so that a frame of the test's
// own outside the constructor can let it continue.
struct TypeDescriptor {
    // The name follows two pointers, at the offset where the guard looks for it: 16 bytes on x64.
    void const* vftable;
    void* spare;
    char name[28];
};
TypeDescriptor runtime_error_type = {nullptr, nullptr, ".?AVruntime_error@std@@"};
#if defined(_WIN64)
// Offsets from an image base, which travels as the fourth parameter: here
// that of this program.
extern "C" IMAGE_DOS_HEADER __ImageBase;
// The guard reads these records as arrays of LONG, so the order of the fields matters: type is
// element 1 here, types[0] is element 1 of the array record, and catchable_types is element 3 of
// ThrowInfo.
struct CatchableType {
    unsigned properties;
    LONG type;
    int displacement[3];
    int size;
    LONG copy;
};
CatchableType runtime_error_catchable = {0, 0, {0, -1, 0}, 24, 0};
struct CatchableTypeArray {
    int count;
    LONG types[1];
};
CatchableTypeArray runtime_error_types = {1, {0}};
struct ThrowInfo {
    unsigned attributes;
    LONG destructor;
    LONG forward_compatibility;
    LONG catchable_types;
};
// The offsets start at zero because a difference of addresses cast to LONG is no constant here;
// runtime_error_parameters fills them in.
ThrowInfo runtime_error_throw_info = {0, 0, 0, 0};

LONG offset_of(void const* record)
{
    // The inverse of the guard's base + offset: a record 0x3000 bytes past the image base gives
    // 0x3000. It holds only for objects of this program's own image.
    return static_cast<LONG>(static_cast<char const*>(record) - reinterpret_cast<char const*>(&__ImageBase));
}

std::vector<ULONG_PTR> runtime_error_parameters()
{
    runtime_error_catchable.type = offset_of(&runtime_error_type);
    runtime_error_types.types[0] = offset_of(&runtime_error_catchable);
    runtime_error_throw_info.catchable_types = offset_of(&runtime_error_types);
    // Four parameters, as the guard requires: magic number, object, throw information, image base.
    // The object may be 0, since the guard does not look at it. The records are complete, so the
    // check can follow them as far as the type name.
    return {0x19930520, 0, reinterpret_cast<ULONG_PTR>(&runtime_error_throw_info),
            reinterpret_cast<ULONG_PTR>(&__ImageBase)};
}
#else
// In 32-bit code the records hold plain pointers instead of offsets, so they can be constants and
// no image base is passed.
struct CatchableType {
    unsigned properties;
    TypeDescriptor* type;
    int displacement[3];
    int size;
    void const* copy;
};
CatchableType const runtime_error_catchable = {0, &runtime_error_type, {0, -1, 0}, 12, nullptr};
struct CatchableTypeArray {
    int count;
    CatchableType const* types[1];
};
CatchableTypeArray const runtime_error_types = {1, {&runtime_error_catchable}};
struct ThrowInfo {
    unsigned attributes;
    void const* destructor;
    void const* forward_compatibility;
    CatchableTypeArray const* catchable_types;
};
ThrowInfo const runtime_error_throw_info = {0, nullptr, nullptr, &runtime_error_types};

std::vector<ULONG_PTR> runtime_error_parameters()
{
    return {0x19930520, 0, reinterpret_cast<ULONG_PTR>(&runtime_error_throw_info)};
}
#endif

// Globals, because the replacement for CreateEventW has a fixed signature and the handler is
// called by the system; neither can be handed the case under test.
DWORD raised_code = 0;
std::vector<ULONG_PTR> raised_parameters;
int continued = 0;

HANDLE WINAPI raising_create_event(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR)
{
    // Flags of 0 make the exception continuable. Once a handler answers that execution continues,
    // RaiseException returns and the null below reports a failed creation, which the library's
    // link tolerates by leaving its event null.
    RaiseException(raised_code, 0, static_cast<DWORD>(raised_parameters.size()),
                   raised_parameters.empty() ? nullptr : raised_parameters.data());
    return nullptr;
}

extern "C" int __cdecl continue_raised(EXCEPTION_RECORD* exception, void*, void*, void*)
{
    // Handlers may also be called while frames are unwound; such calls must not be counted or
    // answered with a continuation.
    if ((exception->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) == 0 &&
        exception->ExceptionCode == raised_code) {
        ++continued;
        return 0; // ExceptionContinueExecution
    }
    // ExceptionContinueSearch: other exceptions go on to the next frame.
    return 1;
}

bool returned = false;

__attribute__((noinline)) void construct_once()
{
    // Stops C++ exceptions here, so that none unwinds through the special frame that called this
    // function. In that case returned stays false.
    try {
        ExExtra facade;
        returned = true;
    } catch (...) {
    }
}

#if defined(_WIN64)
// Calls `body` in a frame whose unwind-table entry names continue_raised.
extern "C" void call_under_continuing_frame(void (*body)());
// The 40 bytes are 32 of home space and 8 for alignment; body arrives in rcx. The nop keeps the
// return address out of the epilogue, where the unwinder would treat the frame as already leaving
// and skip its handler.
asm(R"(
    .text
    .globl call_under_continuing_frame
    .def call_under_continuing_frame; .scl 2; .type 32; .endef
    .seh_proc call_under_continuing_frame
call_under_continuing_frame:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    .seh_handler continue_raised, @except
    call *%rcx
    nop
    addq $40, %rsp
    ret
    .seh_endproc
)");
#else
// The layout 32-bit Windows expects of a registration: the next record, then the handler.
struct TestFrame {
    TestFrame* next;
    int(__cdecl* handler)(EXCEPTION_RECORD*, void*, void*, void*);
};

__attribute__((noinline)) void call_under_continuing_frame(void (*body)())
{
    // The record must lie on the stack, linked in front of the current head while body runs and
    // unlinked afterwards. The memory clobbers keep the compiler from moving its writes across the
    // link. An exception leaving body would skip the unlinking, which is why construct_once
    // catches everything.
    TestFrame frame = {nullptr, &continue_raised};
    __asm__ __volatile__("movl %%fs:0, %0" : "=r"(frame.next) : : "memory");
    __asm__ __volatile__("movl %0, %%fs:0" : : "r"(&frame) : "memory");
    body();
    __asm__ __volatile__("movl %0, %%fs:0" : : "r"(frame.next) : "memory");
}
#endif

// Constructs under a frame outside the constructor that continues the
// raised exception; true when the constructor returned.
bool construct_under_continuing_frame()
{
    // Reset for each case, or a success in the first would hide a failure in the second.
    returned = false;
    call_under_continuing_frame(&construct_once);
    return returned;
}

} // namespace

// The guard's frame is nearer to the raise than continue_raised, so it sees each exception first.
// Had it taken one, continued would be 0 and the constructor would not have returned.
TEST(MingwHost, OtherExceptionsPassThroughTheConstructor)
{
    struct Case {
        char const* what;
        DWORD code;
        std::vector<ULONG_PTR> parameters;
    };
    // The second case has the same exception code as running out of memory and differs in the
    // thrown type, so a guard that looked at the code alone would fail here.
    std::vector<Case> const cases = {
        {"a structured exception", 0xE0000001, {}},
        {"another C++ exception of Microsoft's compiler", EXEXTRA_OUT_OF_MEMORY_CODE, runtime_error_parameters()},
    };
    for (Case const& raised : cases) {
        // Set before the patch goes in, since raising_create_event reads them as soon as the
        // library calls it.
        raised_code = raised.code;
        raised_parameters = raised.parameters;
        continued = 0;
        ImportPatch raising(exextra_module(), "KERNEL32.dll", "CreateEventW",
                            reinterpret_cast<void const*>(&raising_create_event));
        EXPECT_TRUE(construct_under_continuing_frame()) << raised.what;
        EXPECT_EQ(continued, 1) << raised.what;
    }
}

TEST(MingwHost, OutOfMemoryIsTheHostsOwnBadAllocAndCreatesNothing)
{
    // The runtime's first throw in a process keeps handles of its own: make it here.
    try {
        throw std::bad_alloc();
    } catch (std::bad_alloc&) {
    }
    CountedCreations counted;
    // Taken after the warm-up throw and the counting patches, so that neither shows up as a leaked
    // handle.
    long const handles_before = count_process_handles();
    ASSERT_GT(handles_before, 0);
    void* const chain_before = exception_chain();
    // Put in last, just before the constructions it is to break, and confirmed, since without it
    // they would simply succeed.
    ImportPatch no_memory(exextra_module(), "msvcrt.dll", "malloc", reinterpret_cast<void const*>(&failing_malloc));
    ASSERT_TRUE(no_memory.applied());

    destroyed = 0;
    try {
        Sentinel outer;
        construct_between_locals();
        ADD_FAILURE() << "the constructor returned";
    } catch (std::bad_alloc& caught) {
        // One sentinel is inside construct_between_locals and one is in this block: 1 + 1 = 2.
        EXPECT_EQ(destroyed, 2) << "locals between the constructor and the catch";
        EXPECT_GT(std::strlen(caught.what()), 0u);
    }
    // The same failure twice more, caught by base class and then by catch-all, to show that the
    // exception matches like one the host threw itself.
    EXPECT_THROW(construct_between_locals(), std::exception);
    bool caught_anything = false;
    try {
        construct_between_locals();
    } catch (...) {
        caught_anything = true;
    }
    EXPECT_TRUE(caught_anything);

    EXPECT_FALSE(constructor_returned);
    EXPECT_EQ(exception_chain(), chain_before) << "the constructor's frame is off the chain";
    EXPECT_EQ(creations, 0) << "no event, mapping, view or host-process handle";
    EXPECT_EQ(count_process_handles(), handles_before);
}

TEST(MingwHost, ThreadsRunningOutOfMemoryAtOnceEachCatchTheirOwn)
{
    // One patch serves all threads and outlives them, as they are joined before it goes out of
    // scope.
    ImportPatch no_memory(exextra_module(), "msvcrt.dll", "malloc", reinterpret_cast<void const*>(&failing_malloc));
    int const THREADS = 8;
    std::atomic<int> waiting{THREADS};
    std::atomic<int> caught{0};
    std::atomic<int> chains_restored{0};
    std::vector<std::thread> threads;
    for (int index = 0; index < THREADS; ++index) {
        threads.emplace_back([&] {
            void* const chain_before = exception_chain();
            --waiting;
            // A starting gate: the count falls from 8 to 0 as the threads arrive, and none
            // constructs until all have, so that the failures overlap.
            while (waiting > 0) {
                std::this_thread::yield();
            }
            for (int round = 0; round < 20; ++round) {
                try {
                    ExExtra facade;
                } catch (std::bad_alloc&) {
                    ++caught;
                }
                // Checked after each round, because the chain belongs to the thread and one frame
                // left behind would show at once.
                if (exception_chain() == chain_before) {
                    ++chains_restored;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // 8 threads with 20 rounds each make 160 for both counters.
    EXPECT_EQ(caught, THREADS * 20);
    EXPECT_EQ(chains_restored, THREADS * 20);
}

TEST(MingwHost, WithMemoryTheConstructorReturnsAndLeavesTheChainAsItWas)
{
    CountedCreations counted;
    void* const chain_before = exception_chain();
    ExExtra facade;
    EXPECT_EQ(exception_chain(), chain_before);
    // At least 3, not exactly: the duplicated host-process handle is made once per process, so it
    // adds to the count only if no earlier construction made it.
    EXPECT_GE(creations, 3) << "event, mapping and view";
    // Null paths must be answered with false, which also shows that the constructed facade can be
    // called.
    EXPECT_FALSE(facade.extract_file(nullptr, nullptr));
    facade.Terminate(0);
}
