/* The plug-in's logo, embedded byte for byte. The build runs quorvane-logo
   into its binary directory and passes that directory to the assembler
   (-Wa,-I), where .incbin finds the file. */

    .section .rodata.quorvane_logo, "a", @progbits
    .globl qvn_logo_png
    .hidden qvn_logo_png
    .type qvn_logo_png, @object
    .balign 16
qvn_logo_png:
    .incbin "Quorvane_1250_x_436_White_Text.png"
qvn_logo_png_end:
    .size qvn_logo_png, qvn_logo_png_end - qvn_logo_png

    /* The byte count, as the int the accessor reports. */
    .globl qvn_logo_png_size
    .hidden qvn_logo_png_size
    .type qvn_logo_png_size, @object
    .balign 4
qvn_logo_png_size:
    .long qvn_logo_png_end - qvn_logo_png
    .size qvn_logo_png_size, 4

    .section .note.GNU-stack, "", @progbits
