/*
 * Makes one member call from hand-written assembly and records what the callee did to the result
 * register, the stack pointer and the callee-saved registers. The record's pointer is parked in a
 * global, marks go into the registers, the callee runs, and the findings are stored back into the
 * same record. Both branches reach the fields by fixed byte offsets, so a change to the order or
 * width of CallRecord's fields must be repeated here.
 */
#include "checked_call.h"

// C linkage fixes the symbol that the assembly spells out, with a leading underscore on 32-bit. A
// nested checked_call would overwrite it and leave the outer call with the wrong record and stack.
extern "C" CallRecord* current_call = nullptr;

// The callee-saved registers carry marks through the call, so no register
// can address anything: the record is found again through current_call, and
// the stack pointer is put back from the record whatever the callee popped.
#if defined(_WIN64)
asm(R"(
    .intel_syntax noprefix
    .text
    .globl checked_call
checked_call:
    push rbp
    push rbx
    push rsi
    push rdi
    push r12
    push r13
    push r14
    push r15
    sub rsp, 40
    mov qword ptr [rip + current_call], rcx
    mov qword ptr [rcx + 48], rsp
    mov rax, rcx
    mov rdx, qword ptr [rax + 16]
    mov r8, qword ptr [rax + 24]
    mov r11, qword ptr [rax]
    mov rcx, qword ptr [rax + 8]
    movabs rbx, 0xB0B0B0B0B0B0B0B0
    movabs rsi, 0x5151515151515151
    movabs rdi, 0xD1D1D1D1D1D1D1D1
    movabs rbp, 0xEBEBEBEBEBEBEBEB
    movabs r12, 0x1212121212121212
    movabs r13, 0x1313131313131313
    movabs r14, 0x1414141414141414
    movabs r15, 0x1515151515151515
    movabs rax, 0x0A0A0A0A0A0A0A0A
    call r11
    mov r11, qword ptr [rip + current_call]
    mov qword ptr [r11 + 40], rax
    mov qword ptr [r11 + 56], rsp
    mov qword ptr [r11 + 64], rbx
    mov qword ptr [r11 + 72], rsi
    mov qword ptr [r11 + 80], rdi
    mov qword ptr [r11 + 88], rbp
    mov qword ptr [r11 + 96], r12
    mov qword ptr [r11 + 104], r13
    mov qword ptr [r11 + 112], r14
    mov qword ptr [r11 + 120], r15
    mov rsp, qword ptr [r11 + 48]
    add rsp, 40
    pop r15
    pop r14
    pop r13
    pop r12
    pop rdi
    pop rsi
    pop rbx
    pop rbp
    ret
    .att_syntax prefix
)");
#else
// stack_before is stored ahead of the pushes, so it equals stack_after only if the callee popped
// them. With argument_count 2 the loop pushes offset 12, then 8, which leaves arguments[0] on top.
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
#endif
