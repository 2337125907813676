/*
 * The machine side of the engine for the System V AMD64 convention.
 * Both routines keep a frame pointer and carry CFI, so that an exception
 * thrown by a called function (or by a callback) unwinds through them.
 */

/* Frame block: 6 integer slots, 8 vector slots, then the stack slots. */
#define VEC_OFFSET 48
#define STACK_OFFSET 112

    .text

/*
 * void orv_cinv_call(void *entry, const uint64_t *frame, uint64_t stackslots,
 *                    uint64_t vectorcount, uint64_t *result)
 * result[0] receives rax, result[1] the low 8 bytes of xmm0.
 */
    .globl orv_cinv_call
    .hidden orv_cinv_call
    .type orv_cinv_call, @function
    .p2align 4
orv_cinv_call:
    .cfi_startproc
    endbr64
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    pushq %rbx
    .cfi_offset %rbx, -24
    pushq %r12
    .cfi_offset %r12, -32
    movq %r8, %rbx              /* result, kept across the call */
    movq %rdi, %r12             /* entry point */

    /* Room for the stack slots, an even number of them keeps rsp 16-aligned. */
    leaq 1(%rdx), %rax
    andq $-2, %rax
    shlq $3, %rax
    subq %rax, %rsp

    leaq STACK_OFFSET(%rsi), %r10
    xorl %eax, %eax
    testq %rdx, %rdx
    jz 2f
1:  movq (%r10,%rax,8), %r11
    movq %r11, (%rsp,%rax,8)
    incq %rax
    cmpq %rdx, %rax
    jb 1b
2:
    movq VEC_OFFSET+0(%rsi), %xmm0
    movq VEC_OFFSET+8(%rsi), %xmm1
    movq VEC_OFFSET+16(%rsi), %xmm2
    movq VEC_OFFSET+24(%rsi), %xmm3
    movq VEC_OFFSET+32(%rsi), %xmm4
    movq VEC_OFFSET+40(%rsi), %xmm5
    movq VEC_OFFSET+48(%rsi), %xmm6
    movq VEC_OFFSET+56(%rsi), %xmm7
    movl %ecx, %eax             /* vector registers used, for variadic callees */
    movq 0(%rsi), %rdi
    movq 16(%rsi), %rdx
    movq 24(%rsi), %rcx
    movq 32(%rsi), %r8
    movq 40(%rsi), %r9
    movq 8(%rsi), %rsi
    call *%r12

    movq %rax, 0(%rbx)
    movq %xmm0, 8(%rbx)
    leaq -16(%rbp), %rsp
    popq %r12
    popq %rbx
    popq %rbp
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size orv_cinv_call, .-orv_cinv_call

/*
 * Common entry of the callback stubs. A stub loads its CInvCallback into r10
 * and jumps here, so the return address on the stack is the native caller's.
 */
    .globl orv_cinv_callback_entry
    .hidden orv_cinv_callback_entry
    .type orv_cinv_callback_entry, @function
    .p2align 4
orv_cinv_callback_entry:
    .cfi_startproc
    endbr64
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    subq $128, %rsp             /* 14 register slots and the 8-byte result, aligned */
    movq %rdi, 0(%rsp)
    movq %rsi, 8(%rsp)
    movq %rdx, 16(%rsp)
    movq %rcx, 24(%rsp)
    movq %r8, 32(%rsp)
    movq %r9, 40(%rsp)
    movq %xmm0, VEC_OFFSET+0(%rsp)
    movq %xmm1, VEC_OFFSET+8(%rsp)
    movq %xmm2, VEC_OFFSET+16(%rsp)
    movq %xmm3, VEC_OFFSET+24(%rsp)
    movq %xmm4, VEC_OFFSET+32(%rsp)
    movq %xmm5, VEC_OFFSET+40(%rsp)
    movq %xmm6, VEC_OFFSET+48(%rsp)
    movq %xmm7, VEC_OFFSET+56(%rsp)
    movq $0, STACK_OFFSET(%rsp)

    movq %r10, %rdi             /* callback */
    movq %rsp, %rsi             /* saved registers */
    leaq 16(%rbp), %rdx         /* the caller's stack arguments */
    leaq STACK_OFFSET(%rsp), %rcx
    call orv_cinv_callback_dispatch@PLT

    movq STACK_OFFSET(%rsp), %rax
    movq STACK_OFFSET(%rsp), %xmm0
    leave
    .cfi_def_cfa %rsp, 8
    ret
    .cfi_endproc
    .size orv_cinv_callback_entry, .-orv_cinv_callback_entry

    .section .note.GNU-stack, "", @progbits
