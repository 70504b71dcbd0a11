// Instructions that may fault, each in a stub of its own, between fault_stubs_begin and
// fault_stubs_end: a guard only acts on faults whose address lies in this range, so a
// fault anywhere else inside a guarded call (a real bug) is never swallowed.
// Each stub is int __cdecl f(void) and returns 7 when execution resumed after the
// faulting two-byte instruction.

    .text
    .globl _fault_stubs_begin
_fault_stubs_begin:

    .globl _stub_ud2
_stub_ud2:
    ud2
    movl $7, %eax
    ret

    .globl _stub_rdmsr
_stub_rdmsr:
    xorl %ecx, %ecx
    rdmsr
    movl $7, %eax
    ret

    .globl _stub_cpuid_rdtsc
_stub_cpuid_rdtsc:
    pushl %ebx
    xorl %eax, %eax
    cpuid
    rdtsc
    popl %ebx
    movl $7, %eax
    ret

    .globl _fault_stubs_end
_fault_stubs_end:

// Outside the range: a read of address 0 (a 5-byte instruction), then return 7.
    .globl _read_address_zero
_read_address_zero:
    movl 0, %eax
    movl $7, %eax
    ret
