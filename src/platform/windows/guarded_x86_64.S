// The instructions the processor assessment may see fault (CPUID, RDTSC, the
// timing loop), for the fault guard in fault_guard.cpp: the x64 counterpart of
// guarded_x86.S. They sit between h265dec_guarded_begin and
// h265dec_guarded_end, a range that holds nothing but them and the jumps back:
// a fault there is the instruction refusing, never a bad pointer, and the
// guard resumes at h265dec_guard_landing, which leaves the stub with 0.
//
// Every stub follows Microsoft's x64 convention, returns 1 when its
// instructions completed and keeps the same frame: RBX (which CPUID
// overwrites) pushed, nothing else, so that RSP is the same everywhere in the
// range and one landing serves them all. The range and the landing belong to
// h265dec_guarded_range, whose unwind information describes that same frame,
// so that the system can unwind through a fault the guard passes on.

    .text

// int h265dec_guarded_cpuid(uint32_t leaf, uint32_t out[4]); sub-leaf 0.
    .globl h265dec_guarded_cpuid
    .def h265dec_guarded_cpuid; .scl 2; .type 32; .endef
    .seh_proc h265dec_guarded_cpuid
h265dec_guarded_cpuid:
    pushq %rbx
    .seh_pushreg %rbx
    .seh_endprologue
    movq %rdx, %r8
    movl %ecx, %eax
    xorl %ecx, %ecx
    jmp .Lcpuid
.Lcpuid_done:
    movl %eax, (%r8)
    movl %ebx, 4(%r8)
    movl %ecx, 8(%r8)
    movl %edx, 12(%r8)
    movl $1, %eax
    jmp .Lleave
    .seh_endproc

// int h265dec_guarded_rdtsc(uint64_t* out)
    .globl h265dec_guarded_rdtsc
    .def h265dec_guarded_rdtsc; .scl 2; .type 32; .endef
    .seh_proc h265dec_guarded_rdtsc
h265dec_guarded_rdtsc:
    pushq %rbx
    .seh_pushreg %rbx
    .seh_endprologue
    movq %rcx, %r8
    jmp .Lrdtsc
.Lrdtsc_done:
    movl %eax, (%r8)
    movl %edx, 4(%r8)
    movl $1, %eax
    jmp .Lleave
    .seh_endproc

// int h265dec_guarded_timing_loop(void): 10,000,000 times BSF of 0x80000000,
// decrement, branch back. The clock estimate is calibrated against exactly
// these three instructions.
    .globl h265dec_guarded_timing_loop
    .def h265dec_guarded_timing_loop; .scl 2; .type 32; .endef
    .seh_proc h265dec_guarded_timing_loop
h265dec_guarded_timing_loop:
    pushq %rbx
    .seh_pushreg %rbx
    .seh_endprologue
    movl $10000000, %ecx
    movl $0x80000000, %r8d
    jmp .Lloop
.Lloop_done:
    movl $1, %eax
    jmp .Lleave
    .seh_endproc

// int h265dec_guarded_invalid_instruction(void): UD2, so the guard can be
// seen to work; returns 0 only through the landing.
    .globl h265dec_guarded_invalid_instruction
    .def h265dec_guarded_invalid_instruction; .scl 2; .type 32; .endef
    .seh_proc h265dec_guarded_invalid_instruction
h265dec_guarded_invalid_instruction:
    pushq %rbx
    .seh_pushreg %rbx
    .seh_endprologue
    jmp .Lud2
.Lud2_done:
    movl $1, %eax
    jmp .Lleave
    .seh_endproc

// Entered only by the jumps above, never called: its prologue is there for
// the unwind information alone.
    .seh_proc h265dec_guarded_range
h265dec_guarded_range:
    pushq %rbx
    .seh_pushreg %rbx
    .seh_endprologue
    .globl h265dec_guarded_begin
h265dec_guarded_begin:
.Lcpuid:
    cpuid
    jmp .Lcpuid_done
.Lrdtsc:
    rdtsc
    jmp .Lrdtsc_done
.Lloop:
    bsfl %r8d, %r9d
    decl %ecx
    jnz .Lloop
    jmp .Lloop_done
.Lud2:
    ud2
    jmp .Lud2_done
    .globl h265dec_guarded_end
h265dec_guarded_end:

    .globl h265dec_guard_landing
h265dec_guard_landing:
    xorl %eax, %eax
.Lleave:
    popq %rbx
    ret
    .seh_endproc
