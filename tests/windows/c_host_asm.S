// What the C host cannot say in C: a call made exactly as a Microsoft-built
// host makes it, from a stack of its choosing, and a frame callback that keeps
// the raw words it was given.

    .text

// int __cdecl msvc_thiscall(void* fn, void* self, const uint32_t* words, int count,
//                           int misalign, int* espMoved)
// Pushes count stack words (words[0] last, so it lies lowest), puts self in ECX
// and calls fn with ESP = 16k + misalign at the call instruction. *espMoved is
// how far ESP ended up from where it was before the first push: 0 when the
// callee popped its arguments, as __thiscall requires.
    .globl _msvc_thiscall
_msvc_thiscall:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %esp, %ebx
    movl 20(%ebp), %ecx
    movl %esp, %eax
    subl $64, %eax
    andl $-16, %eax
    addl 24(%ebp), %eax
    leal (%eax,%ecx,4), %esp
    movl %esp, %edi
    movl 16(%ebp), %esi
1:
    testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:
    movl 12(%ebp), %ecx
    call *8(%ebp)
    movl %esp, %edx
    subl %edi, %edx
    movl 28(%ebp), %ecx
    movl %edx, (%ecx)
    movl %ebx, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret

// void __cdecl recording_frame_callback(void*, uint8_t*, int32_t, uint32_t, float)
// Copies its five stack words into recorded_words and counts its calls; the
// caller pops.
    .globl _recording_frame_callback
_recording_frame_callback:
    pushl %esi
    pushl %edi
    leal 12(%esp), %esi
    leal _recorded_words, %edi
    movl $5, %ecx
    cld
    rep movsl
    incl _recorded_calls
    popl %edi
    popl %esi
    ret

// int __cdecl host_ud2(void): UD2, then 7 once a handler has stepped over it.
    .globl _host_ud2
_host_ud2:
    ud2
    movl $7, %eax
    ret
    .globl _host_ud2_end
_host_ud2_end:

    .bss
    .p2align 2
    .globl _recorded_words
_recorded_words:
    .space 20
    .globl _recorded_calls
_recorded_calls:
    .space 4
