/* The i386 stdcall call of one virtual-table slot with a prepared argument block, and the stack check.
 *
 * int32_t qbridge_stdcall(void* fn, const void* block, uint32_t size, int32_t* stackBad)
 * Copies the size bytes (a multiple of 4) of block to an area directly below the stack pointer,
 * aligned to 16 bytes, calls fn, and compares the stack pointer after the call with the area's
 * start plus size. On a mismatch *stackBad is 1, else 0; the stack pointer is restored either way.
 * Returns fn's EAX. */
    .text
    .globl qbridge_stdcall
    .hidden qbridge_stdcall
    .type qbridge_stdcall, @function
qbridge_stdcall:
    pushl %ebp
    movl %esp, %ebp
    pushl %esi
    pushl %edi
    pushl %ebx
    movl 16(%ebp), %ecx        /* size */
    movl 12(%ebp), %esi        /* block */
    subl %ecx, %esp
    andl $-16, %esp
    movl %esp, %edi
    movl %esp, %ebx            /* the block's start, kept across the call (callee-saved) */
    shrl $2, %ecx
    cld
    rep movsl
    movl 8(%ebp), %eax
    call *%eax
    movl 16(%ebp), %ecx
    addl %ecx, %ebx            /* where the callee must have left the stack pointer */
    xorl %edx, %edx
    cmpl %ebx, %esp
    je 1f
    movl $1, %edx
1:
    movl 20(%ebp), %ecx
    testl %ecx, %ecx
    jz 2f
    movl %edx, (%ecx)
2:
    leal -12(%ebp), %esp
    popl %ebx
    popl %edi
    popl %esi
    popl %ebp
    ret
    .size qbridge_stdcall, .-qbridge_stdcall
    .section .note.GNU-stack,"",@progbits
