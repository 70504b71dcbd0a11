// Code that behaves exactly as a Microsoft-built 32-bit host or plug-in does, written
// by hand so that GCC's own view of the calling conventions is not what is tested.
// Objects seen here are laid out as { vtable pointer, int value }.

    .text

// int __thiscall msvc_add(this, int a): this->value + a; pops its argument.
    .globl _msvc_add
_msvc_add:
    movl 4(%ecx), %eax
    addl 4(%esp), %eax
    ret $4

// int __thiscall msvc_record(this, Record64 r), r = 16 ints by value:
// this->value * 1000 + r[0] + r[15]; pops the 64 bytes.
    .globl _msvc_record
_msvc_record:
    movl 4(%ecx), %eax
    imull $1000, %eax, %eax
    addl 4(%esp), %eax
    addl 64(%esp), %eax
    ret $64

// void __cdecl msvc_frame_cb(void*, int, int, int, float): keeps the five stack words
// in msvc_cb_seen; the caller pops.
    .globl _msvc_frame_cb
_msvc_frame_cb:
    pushl %esi
    pushl %edi
    leal 12(%esp), %esi
    leal _msvc_cb_seen, %edi
    movl $5, %ecx
    cld
    rep movsl
    popl %edi
    popl %esi
    ret

    .bss
    .globl _msvc_cb_seen
    .p2align 2
_msvc_cb_seen:
    .space 20
    .text

// int __cdecl msvc_call_add(fn, self, int a, int* esp_moved)
// Calls fn as a Microsoft-built host calls a __thiscall method: self in ECX, a on the
// stack, no clean-up after the call. *esp_moved = how far ESP ended up from where it
// was before the argument was pushed: 0 when the callee popped it.
    .globl _msvc_call_add
_msvc_call_add:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    movl %esp, %esi
    movl 16(%ebp), %eax
    pushl %eax
    movl 12(%ebp), %ecx
    call *8(%ebp)
    movl %esp, %edx
    subl %esi, %edx
    movl %esi, %esp
    movl 20(%ebp), %ecx
    movl %edx, (%ecx)
    popl %esi
    popl %ebp
    ret

// int __cdecl msvc_call_record(fn, self, const int* rec16, int* esp_moved)
// The same with a 64-byte record passed by value.
    .globl _msvc_call_record
_msvc_call_record:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    pushl %ebx
    movl %esp, %ebx
    subl $64, %esp
    movl 16(%ebp), %esi
    movl %esp, %edi
    movl $16, %ecx
    cld
    rep movsl
    movl 12(%ebp), %ecx
    call *8(%ebp)
    movl %esp, %edx
    subl %ebx, %edx
    movl %ebx, %esp
    movl 20(%ebp), %ecx
    movl %edx, (%ecx)
    popl %ebx
    popl %edi
    popl %esi
    popl %ebp
    ret

// void* __cdecl msvc_call_misaligned(fn, void* arg, int offset)
// Calls void* fn(void* arg) with ESP = 16k + offset at the call instruction (0 is the
// alignment GCC keeps; a Microsoft-built host only keeps 4); returns fn's result.
    .globl _msvc_call_misaligned
_msvc_call_misaligned:
    pushl %ebp
    movl %esp, %ebp
    andl $-16, %esp
    subl $32, %esp
    addl 16(%ebp), %esp
    movl 12(%ebp), %eax
    movl %eax, (%esp)
    call *8(%ebp)
    movl %ebp, %esp
    popl %ebp
    ret
