/* The built-in weight sets of the deep-filtering network and of the
   trained low-level suppressor, embedded as aligned images (the weight files
   with zeros around each table's values, data/quorvane_weight_image.h; see
   data/CMakeLists.txt for where they come from). Each image starts on a
   64-byte boundary, so every table does; the loader checks an image like any
   weight file and the networks then read its tables in place. */

    .section .rodata.quorvane_weights, "a", @progbits
    .globl qvn_weights_dfn
    .hidden qvn_weights_dfn
    .type qvn_weights_dfn, @object
    .balign 64
qvn_weights_dfn:
    .incbin "dfn_weights.image"
    .globl qvn_weights_dfn_end
    .hidden qvn_weights_dfn_end
qvn_weights_dfn_end:
    .size qvn_weights_dfn, qvn_weights_dfn_end - qvn_weights_dfn

    .globl qvn_weights_rnnoise
    .hidden qvn_weights_rnnoise
    .type qvn_weights_rnnoise, @object
    .balign 64
qvn_weights_rnnoise:
    .incbin "rnnoise_weights.image"
    .globl qvn_weights_rnnoise_end
    .hidden qvn_weights_rnnoise_end
qvn_weights_rnnoise_end:
    .size qvn_weights_rnnoise, qvn_weights_rnnoise_end - qvn_weights_rnnoise

    .section .note.GNU-stack, "", @progbits
