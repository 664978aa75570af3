#ifndef EXEXTRA_TESTS_ABI_CHECKED_CALL_H
#define EXEXTRA_TESTS_ABI_CHECKED_CALL_H

// One thiscall call made the way Microsoft-compiled code makes it, with what
// the callee left behind. The offsets are used by checked_call's assembly.
struct CallRecord {
    void const* function;       // 0
    void* self;                 // 4, passed in ECX
    unsigned long arguments[2]; // 8, pushed right to left
    unsigned long argument_count; // 16
    unsigned long eax;          // 20
    unsigned long esp_before;   // 24, ESP before the arguments were pushed
    unsigned long esp_after;    // 28
    unsigned long ebx;          // 32
    unsigned long esi;          // 36
    unsigned long edi;          // 40
    unsigned long ebp;          // 44
};

// The values that checked_call puts in the callee-saved registers.
unsigned long const EBX_MARK = 0xB0B0B0B0UL;
unsigned long const ESI_MARK = 0x51515151UL;
unsigned long const EDI_MARK = 0xD1D1D1D1UL;
unsigned long const EBP_MARK = 0xEBEBEBEBUL;
// What EAX holds when the callee is entered.
unsigned long const EAX_MARK = 0x0A0A0A0AUL;

// One call at a time: the record is reached through a global while every
// register holds a mark.
extern "C" void __cdecl checked_call(CallRecord* record);

#endif
