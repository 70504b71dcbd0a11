// Helpers of fault_guard_test.cpp that have to be written by hand.

    .text

// unsigned __cdecl call_keeping_registers(int (*fn)(void), int* result)
// Calls fn with EBX, ESI, EDI and EBP holding known values and returns a mask
// of those that came back changed (1 EBX, 2 ESI, 4 EDI, 8 EBP, 16 ESP);
// *result is fn's result.
    .globl _call_keeping_registers
_call_keeping_registers:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 8(%ebp), %eax
    pushl %ebp
    movl %esp, _saved_esp
    movl $0x11111111, %ebx
    movl $0x22222222, %esi
    movl $0x33333333, %edi
    movl $0x44444444, %ebp
    call *%eax
    xorl %ecx, %ecx
    cmpl $0x11111111, %ebx
    je 1f
    orl $1, %ecx
1:  cmpl $0x22222222, %esi
    je 2f
    orl $2, %ecx
2:  cmpl $0x33333333, %edi
    je 3f
    orl $4, %ecx
3:  cmpl $0x44444444, %ebp
    je 4f
    orl $8, %ecx
4:  cmpl _saved_esp, %esp
    je 5f
    orl $16, %ecx
    movl _saved_esp, %esp
5:  popl %ebp
    movl 12(%ebp), %edx
    movl %eax, (%edx)
    movl %ecx, %eax
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

// int __cdecl test_ud2(void): UD2, then 7 once a handler stepped over it.
    .globl _test_ud2
_test_ud2:
    ud2
    movl $7, %eax
    ret
    .globl _test_ud2_end
_test_ud2_end:

    .bss
    .p2align 2
_saved_esp:
    .space 4
