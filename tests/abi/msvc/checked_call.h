#ifndef EXEXTRA_TESTS_ABI_CHECKED_CALL_H
#define EXEXTRA_TESTS_ABI_CHECKED_CALL_H

// One member call made the way Microsoft-compiled code makes it, with what
// the callee left behind. The offsets are used by checked_call's assembly.
#if defined(_WIN64)
typedef unsigned long long Register;
// this in RCX, the arguments in RDX and R8, 32 bytes of home space above
// the return address.
int const SAVED_REGISTER_COUNT = 8; // RBX, RSI, RDI, RBP, R12, R13, R14, R15
#else
typedef unsigned long Register;
// thiscall: this in ECX, the arguments pushed right to left, popped by the callee.
int const SAVED_REGISTER_COUNT = 4; // EBX, ESI, EDI, EBP
#endif

struct CallRecord {
    void const* function;           // 0
    void* self;                     // 1 word
    Register arguments[2];          // 2 words
    Register argument_count;        // 4 words
    Register result;                // 5 words: EAX or RAX
    Register stack_before;          // 6 words: ESP or RSP just before the call
    Register stack_after;           // 7 words: and just after its return
    Register saved[SAVED_REGISTER_COUNT]; // 8 words: the callee-saved registers after the call
};

// The values that checked_call puts in the callee-saved registers, in the
// order of CallRecord::saved.
#if defined(_WIN64)
Register const SAVED_MARKS[SAVED_REGISTER_COUNT] = {
    0xB0B0B0B0B0B0B0B0ULL, 0x5151515151515151ULL, 0xD1D1D1D1D1D1D1D1ULL, 0xEBEBEBEBEBEBEBEBULL,
    0x1212121212121212ULL, 0x1313131313131313ULL, 0x1414141414141414ULL, 0x1515151515151515ULL,
};
#else
Register const SAVED_MARKS[SAVED_REGISTER_COUNT] = {0xB0B0B0B0UL, 0x51515151UL, 0xD1D1D1D1UL, 0xEBEBEBEBUL};
#endif

// One call at a time: the record is reached through a global while every
// register holds a mark.
extern "C" void __cdecl checked_call(CallRecord* record);

#endif
