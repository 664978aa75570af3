#include "checked_call.h"

extern "C" CallRecord* current_call = nullptr;

// The callee-saved registers carry marks through the call, so EBP cannot
// address anything: the record is found again through current_call, and
// ESP is put back from the record whatever the callee popped.
asm(R"(
    .intel_syntax noprefix
    .text
    .globl _checked_call
_checked_call:
    push ebp
    push ebx
    push esi
    push edi
    mov eax, dword ptr [esp + 20]
    mov dword ptr [_current_call], eax
    mov dword ptr [eax + 24], esp
    mov ecx, dword ptr [eax + 16]
.Lpush_argument:
    test ecx, ecx
    jz .Lcall
    push dword ptr [eax + 4 + 4*ecx]
    dec ecx
    jmp .Lpush_argument
.Lcall:
    mov ecx, dword ptr [eax + 4]
    mov edx, dword ptr [eax]
    mov ebx, 0xB0B0B0B0
    mov esi, 0x51515151
    mov edi, 0xD1D1D1D1
    mov ebp, 0xEBEBEBEB
    mov eax, 0x0A0A0A0A
    call edx
    mov edx, dword ptr [_current_call]
    mov dword ptr [edx + 20], eax
    mov dword ptr [edx + 28], esp
    mov dword ptr [edx + 32], ebx
    mov dword ptr [edx + 36], esi
    mov dword ptr [edx + 40], edi
    mov dword ptr [edx + 44], ebp
    mov esp, dword ptr [edx + 24]
    pop edi
    pop esi
    pop ebx
    pop ebp
    ret
    .att_syntax prefix
)");
