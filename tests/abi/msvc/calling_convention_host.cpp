// A host built by clang for the Microsoft ABI calls the three exports the
// way that compiler's code does, and checks what each one leaves behind.
#include "checked_call.h"
#include "exextra.h"
#include "host_support.h"

// A constructor has no address in C++: take it from the import table.
#if defined(_WIN64)
extern "C" void const* const constructor_import __asm__("__imp_??0ExExtra@@QEAA@XZ");
#else
extern "C" void const* const constructor_import __asm__("__imp_??0ExExtra@@QAE@XZ");
#endif

namespace {

template <typename Member>
void const* address_of(Member member)
{
    static_assert(sizeof(Member) == sizeof(void const*), "a plain code pointer");
    void const* address = nullptr;
    __builtin_memcpy(&address, &member, sizeof(address));
    return address;
}

CallRecord call_of(void const* function, void* self, Register argument_count, Register first = 0,
                   Register second = 0)
{
    CallRecord call = {};
    call.function = function;
    call.self = self;
    call.argument_count = argument_count;
    call.arguments[0] = first;
    call.arguments[1] = second;
    return call;
}

void check_callee_saved(CallRecord const& call, char const* what)
{
    printf("%s: result %llX, stack %llX -> %llX\n", what, static_cast<unsigned long long>(call.result),
           static_cast<unsigned long long>(call.stack_before), static_cast<unsigned long long>(call.stack_after));
    bool preserved = true;
    for (int index = 0; index < SAVED_REGISTER_COUNT; ++index) {
        preserved = preserved && call.saved[index] == SAVED_MARKS[index];
    }
#if defined(_WIN64)
    check(preserved, "RBX, RSI, RDI, RBP and R12 to R15 are preserved");
    check(call.stack_after == call.stack_before, "the stack pointer is as it was");
#else
    check(preserved, "EBX, ESI, EDI and EBP are preserved");
    check(call.stack_after == call.stack_before, "the callee pops exactly its arguments");
#endif
}

} // namespace

extern "C" int __cdecl host_main()
{
    // Storage of the host's own, as a Microsoft-compiled `ExExtra x;` has.
    alignas(ExExtra) unsigned char storage[sizeof(ExExtra)];
    check(sizeof(ExExtra) == sizeof(void*), "the facade is one pointer wide");

    CallRecord construct = call_of(constructor_import, storage, 0);
    checked_call(&construct);
    check_callee_saved(construct, "constructor");
    check(construct.result == reinterpret_cast<Register>(storage), "the constructor returns this in EAX (RAX on x64)");
    ExExtra* const facade = reinterpret_cast<ExExtra*>(storage);

    CallRecord terminate = call_of(address_of(&ExExtra::Terminate), facade, 1, 0);
    checked_call(&terminate);
    check_callee_saved(terminate, "Terminate(0)");

    CallRecord terminate_long = call_of(address_of(&ExExtra::Terminate), facade, 1, 4294967295UL);
    checked_call(&terminate_long);
    check_callee_saved(terminate_long, "Terminate(4294967295)");

    // No worker stands beside this host: the request starts none and answers false.
    char const first[] = "first";
    char const second[] = "second";
    CallRecord extract = call_of(address_of(&ExExtra::extract_file), facade, 2,
                                 reinterpret_cast<Register>(first), reinterpret_cast<Register>(second));
    checked_call(&extract);
    check_callee_saved(extract, "extract_file(first, second)");
    check((extract.result & 0xFF) == 0, "extract_file answers false in AL");

    CallRecord rejected = call_of(address_of(&ExExtra::extract_file), facade, 2, 0, reinterpret_cast<Register>(second));
    checked_call(&rejected);
    check_callee_saved(rejected, "extract_file(null, second)");
    check((rejected.result & 0xFF) == 0, "a null argument answers false");

    // The same members called by the compiler's own code, on a facade it places.
    {
        ExExtra own;
        own.Terminate(1000);
        check(!own.extract_file(first, nullptr), "compiler-made calls: a null argument answers false");
        own.Terminate(0);
    }
    check(true, "compiler-made calls return to their caller");

    finish();
}
