// A host built by clang for the Microsoft ABI calls the three exports the
// way that compiler's code does, and checks what each one leaves behind.
#include "checked_call.h"
#include "exextra.h"
#include "host_support.h"

// A constructor has no address in C++: take it from the import table.
extern "C" void const* const constructor_import __asm__("__imp_??0ExExtra@@QAE@XZ");

namespace {

template <typename Member>
void const* address_of(Member member)
{
    static_assert(sizeof(Member) == sizeof(void const*), "a plain code pointer");
    void const* address = nullptr;
    __builtin_memcpy(&address, &member, sizeof(address));
    return address;
}

CallRecord call_of(void const* function, void* self, unsigned long argument_count, unsigned long first = 0,
                   unsigned long second = 0)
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
    printf("%s: EAX %08lX, ESP %08lX -> %08lX\n", what, call.eax, call.esp_before, call.esp_after);
    check(call.ebx == EBX_MARK && call.esi == ESI_MARK && call.edi == EDI_MARK && call.ebp == EBP_MARK,
          "EBX, ESI, EDI and EBP are preserved");
    check(call.esp_after == call.esp_before, "the callee pops exactly its arguments");
}

} // namespace

extern "C" int __cdecl host_main()
{
    // Storage of the host's own, as a Microsoft-compiled `ExExtra x;` has.
    alignas(ExExtra) unsigned char storage[sizeof(ExExtra)];
    check(sizeof(ExExtra) == 4, "the facade is one pointer wide");

    CallRecord construct = call_of(constructor_import, storage, 0);
    checked_call(&construct);
    check_callee_saved(construct, "constructor");
    check(construct.eax == reinterpret_cast<unsigned long>(storage), "the constructor returns this in EAX");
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
                                 reinterpret_cast<unsigned long>(first), reinterpret_cast<unsigned long>(second));
    checked_call(&extract);
    check_callee_saved(extract, "extract_file(first, second)");
    check((extract.eax & 0xFF) == 0, "extract_file answers false in AL");

    CallRecord rejected = call_of(address_of(&ExExtra::extract_file), facade, 2, 0, reinterpret_cast<unsigned long>(second));
    checked_call(&rejected);
    check_callee_saved(rejected, "extract_file(null, second)");
    check((rejected.eax & 0xFF) == 0, "a null argument answers false");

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
