// The instructions the processor assessment may see fault (CPUID, RDTSC, the
// timing loop), for the fault guard in fault_guard.cpp. They sit between
// h265dec_guarded_begin and h265dec_guarded_end, a range that holds nothing
// but them and the jumps back: a fault there is the instruction refusing,
// never a bad pointer, and the guard resumes at h265dec_guard_landing, which
// leaves the stub with 0.
//
// Every stub is __cdecl, returns 1 when its instructions completed, and
// keeps the same frame (EBP, then EBX, ESI, EDI saved) so that one landing
// serves them all. Nothing in the range touches EBP.

    .text

// int h265dec_guarded_cpuid(uint32_t leaf, uint32_t out[4]); sub-leaf 0.
    .globl _h265dec_guarded_cpuid
_h265dec_guarded_cpuid:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 8(%ebp), %eax
    xorl %ecx, %ecx
    jmp .Lcpuid
.Lcpuid_done:
    movl 12(%ebp), %edi
    movl %eax, (%edi)
    movl %ebx, 4(%edi)
    movl %ecx, 8(%edi)
    movl %edx, 12(%edi)
    movl $1, %eax
    jmp .Lleave

// int h265dec_guarded_rdtsc(uint64_t* out)
    .globl _h265dec_guarded_rdtsc
_h265dec_guarded_rdtsc:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    jmp .Lrdtsc
.Lrdtsc_done:
    movl 8(%ebp), %edi
    movl %eax, (%edi)
    movl %edx, 4(%edi)
    movl $1, %eax
    jmp .Lleave

// int h265dec_guarded_timing_loop(void): 10,000,000 times BSF of 0x80000000,
// decrement, branch back. The clock estimate is calibrated against exactly
// these three instructions.
    .globl _h265dec_guarded_timing_loop
_h265dec_guarded_timing_loop:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl $10000000, %ecx
    movl $0x80000000, %esi
    jmp .Lloop
.Lloop_done:
    movl $1, %eax
    jmp .Lleave

// int h265dec_guarded_invalid_instruction(void): UD2, so the guard can be
// seen to work; returns 0 only through the landing.
    .globl _h265dec_guarded_invalid_instruction
_h265dec_guarded_invalid_instruction:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    jmp .Lud2
.Lud2_done:
    movl $1, %eax
    jmp .Lleave

    .globl _h265dec_guarded_begin
_h265dec_guarded_begin:
.Lcpuid:
    cpuid
    jmp .Lcpuid_done
.Lrdtsc:
    rdtsc
    jmp .Lrdtsc_done
.Lloop:
    bsfl %esi, %edi
    decl %ecx
    jnz .Lloop
    jmp .Lloop_done
.Lud2:
    ud2
    jmp .Lud2_done
    .globl _h265dec_guarded_end
_h265dec_guarded_end:

    .globl _h265dec_guard_landing
_h265dec_guard_landing:
    xorl %eax, %eax
.Lleave:
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
