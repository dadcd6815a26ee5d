/* The built-in weight files of the deep-filtering network and of the
   trained low-level suppressor, embedded byte for byte (see data/CMakeLists.txt for where it comes from). The loader
   checks it like any other weight file before a network uses it. */

    .section .rodata.quorvane_weights, "a", @progbits
    .globl qvn_weights_dfn
    .hidden qvn_weights_dfn
    .type qvn_weights_dfn, @object
    .balign 64
qvn_weights_dfn:
    .incbin "dfn_weights.qvnw"
    .globl qvn_weights_dfn_end
    .hidden qvn_weights_dfn_end
qvn_weights_dfn_end:
    .size qvn_weights_dfn, qvn_weights_dfn_end - qvn_weights_dfn

    .globl qvn_weights_rnnoise
    .hidden qvn_weights_rnnoise
    .type qvn_weights_rnnoise, @object
    .balign 64
qvn_weights_rnnoise:
    .incbin "rnnoise_weights.qvnw"
    .globl qvn_weights_rnnoise_end
    .hidden qvn_weights_rnnoise_end
qvn_weights_rnnoise_end:
    .size qvn_weights_rnnoise, qvn_weights_rnnoise_end - qvn_weights_rnnoise

    .section .note.GNU-stack, "", @progbits
