// What a test in C cannot say on x64: a call made exactly as a host built with
// Microsoft's compiler may make it, a frame callback that keeps the raw
// registers it was given, and a fault for the handlers to step over.

    .text

// int64_t msvc_call(const void* fn, const uint64_t* args, int count, uint32_t* changed)
// Calls fn with args[0..3] in RCX, RDX, R8, R9 (all four always loaded) and
// args[4..count-1] on the stack above the 32-byte home area, with every
// register the callee must preserve holding a known value. *changed is a mask
// of those that came back changed: 1 RBX, 2 RBP, 4 RSI, 8 RDI, 16 R12,
// 32 R13, 64 R14, 128 R15, bit 9 + n for XMM6 + n. Returns RAX. At most 12
// arguments. It keeps nothing outside its own frame, so that a callee may
// call it again (a frame callback calling back into the module).
    .globl msvc_call
    .def msvc_call; .scl 2; .type 32; .endef
    .seh_proc msvc_call
msvc_call:
    pushq %rbx
    .seh_pushreg %rbx
    pushq %rbp
    .seh_pushreg %rbp
    pushq %rsi
    .seh_pushreg %rsi
    pushq %rdi
    .seh_pushreg %rdi
    pushq %r12
    .seh_pushreg %r12
    pushq %r13
    .seh_pushreg %r13
    pushq %r14
    .seh_pushreg %r14
    pushq %r15
    .seh_pushreg %r15
    // 0..95 outgoing arguments, 96..255 XMM6-XMM15, 256 the mask's address.
    subq $264, %rsp
    .seh_stackalloc 264
    movdqa %xmm6, 96(%rsp)
    .seh_savexmm %xmm6, 96
    movdqa %xmm7, 112(%rsp)
    .seh_savexmm %xmm7, 112
    movdqa %xmm8, 128(%rsp)
    .seh_savexmm %xmm8, 128
    movdqa %xmm9, 144(%rsp)
    .seh_savexmm %xmm9, 144
    movdqa %xmm10, 160(%rsp)
    .seh_savexmm %xmm10, 160
    movdqa %xmm11, 176(%rsp)
    .seh_savexmm %xmm11, 176
    movdqa %xmm12, 192(%rsp)
    .seh_savexmm %xmm12, 192
    movdqa %xmm13, 208(%rsp)
    .seh_savexmm %xmm13, 208
    movdqa %xmm14, 224(%rsp)
    .seh_savexmm %xmm14, 224
    movdqa %xmm15, 240(%rsp)
    .seh_savexmm %xmm15, 240
    .seh_endprologue
    movq %r9, 256(%rsp)
    movq %rcx, %r11
    movq %rdx, %r10
    movl $4, %ecx
1:  cmpl %r8d, %ecx
    jge 2f
    movq (%r10,%rcx,8), %rax
    movq %rax, (%rsp,%rcx,8)
    incl %ecx
    jmp 1b
2:  movabsq $0x1111111111111111, %rbx
    movabsq $0x2222222222222222, %rbp
    movabsq $0x3333333333333333, %rsi
    movabsq $0x4444444444444444, %rdi
    movabsq $0x5555555555555555, %r12
    movabsq $0x6666666666666666, %r13
    movabsq $0x7777777777777777, %r14
    movabsq $0x8888888888888888, %r15
    leaq .Lpattern(%rip), %rax
    movdqu 0(%rax), %xmm6
    movdqu 16(%rax), %xmm7
    movdqu 32(%rax), %xmm8
    movdqu 48(%rax), %xmm9
    movdqu 64(%rax), %xmm10
    movdqu 80(%rax), %xmm11
    movdqu 96(%rax), %xmm12
    movdqu 112(%rax), %xmm13
    movdqu 128(%rax), %xmm14
    movdqu 144(%rax), %xmm15
    movq 0(%r10), %rcx
    movq 8(%r10), %rdx
    movq 16(%r10), %r8
    movq 24(%r10), %r9
    callq *%r11
    xorl %ecx, %ecx
    movabsq $0x1111111111111111, %rdx
    cmpq %rdx, %rbx
    je 3f
    orl $1, %ecx
3:  movabsq $0x2222222222222222, %rdx
    cmpq %rdx, %rbp
    je 3f
    orl $2, %ecx
3:  movabsq $0x3333333333333333, %rdx
    cmpq %rdx, %rsi
    je 3f
    orl $4, %ecx
3:  movabsq $0x4444444444444444, %rdx
    cmpq %rdx, %rdi
    je 3f
    orl $8, %ecx
3:  movabsq $0x5555555555555555, %rdx
    cmpq %rdx, %r12
    je 3f
    orl $16, %ecx
3:  movabsq $0x6666666666666666, %rdx
    cmpq %rdx, %r13
    je 3f
    orl $32, %ecx
3:  movabsq $0x7777777777777777, %rdx
    cmpq %rdx, %r14
    je 3f
    orl $64, %ecx
3:  movabsq $0x8888888888888888, %rdx
    cmpq %rdx, %r15
    je 3f
    orl $128, %ecx
3:  leaq .Lpattern(%rip), %r10
    .irp n, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
    pcmpeqb (\n - 6) * 16(%r10), %xmm\n
    pmovmskb %xmm\n, %edx
    cmpl $0xFFFF, %edx
    je 4f
    orl $(1 << (9 + \n - 6)), %ecx
4:
    .endr
    movq 256(%rsp), %rdx
    movl %ecx, (%rdx)
    movdqa 96(%rsp), %xmm6
    movdqa 112(%rsp), %xmm7
    movdqa 128(%rsp), %xmm8
    movdqa 144(%rsp), %xmm9
    movdqa 160(%rsp), %xmm10
    movdqa 176(%rsp), %xmm11
    movdqa 192(%rsp), %xmm12
    movdqa 208(%rsp), %xmm13
    movdqa 224(%rsp), %xmm14
    movdqa 240(%rsp), %xmm15
    addq $264, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rdi
    popq %rsi
    popq %rbp
    popq %rbx
    ret
    .seh_endproc

// void recording_frame_callback(void*, uint8_t*, int32_t, uint32_t, float)
// Keeps RCX, RDX, R8 and R9 whole, the fifth argument's stack word, and RSP
// modulo 16 at entry (8 when the caller kept the stack aligned) in
// recorded_words, and counts its calls. A leaf: it touches no stack.
    .globl recording_frame_callback
    .def recording_frame_callback; .scl 2; .type 32; .endef
recording_frame_callback:
    leaq recorded_words(%rip), %rax
    movq %rcx, 0(%rax)
    movq %rdx, 8(%rax)
    movq %r8, 16(%rax)
    movq %r9, 24(%rax)
    movl 40(%rsp), %edx
    movq %rdx, 32(%rax)
    movq %rsp, %rdx
    andq $15, %rdx
    movq %rdx, 40(%rax)
    incl recorded_calls(%rip)
    ret

// int host_ud2(void) (test_ud2 as well): UD2, then 7 once a handler has
// stepped over it.
    .globl host_ud2
    .globl test_ud2
    .def host_ud2; .scl 2; .type 32; .endef
    .def test_ud2; .scl 2; .type 32; .endef
host_ud2:
test_ud2:
    ud2
    movl $7, %eax
    ret
    .globl host_ud2_end
    .globl test_ud2_end
host_ud2_end:
test_ud2_end:

    .section .rdata, "dr"
    .p2align 4
.Lpattern:
    .quad 0x0123456789abcdef, 0xfedcba9876543210
    .quad 0x1032547698badcfe, 0xefcdab8967452301
    .quad 0x2143658709badcfe, 0xdefabc9876543210
    .quad 0x3254769810badcfe, 0xcdefab8967452301
    .quad 0x4365879810badcfe, 0xbcdefa9876543210
    .quad 0x5476981032badcfe, 0xabcdef8967452301
    .quad 0x6587981032547dfe, 0x9abcdef876543210
    .quad 0x7698103254769dfe, 0x89abcdef67452301
    .quad 0x8798103254769bfe, 0x789abcdef6543210
    .quad 0x9810325476981bfe, 0x6789abcdef452301

    .bss
    .p2align 3
    .globl recorded_words
recorded_words:
    .space 48
    .globl recorded_calls
recorded_calls:
    .space 4
