/* The generated tables, embedded byte for byte. The build runs
   quorvane-tables into its binary directory and passes that directory
   to the assembler (-Wa,-I), where .incbin finds the files. */

#define QVN_TABLE(symbol, file)        \
    .globl symbol;                     \
    .hidden symbol;                    \
    .type symbol, @object;             \
    .balign 64;                        \
symbol:                                \
    .incbin file;                      \
    .globl symbol##_end;               \
    .hidden symbol##_end;              \
symbol##_end:                          \
    .size symbol, symbol##_end - symbol

    .section .rodata.quorvane_tables, "a", @progbits
QVN_TABLE(qvn_table_j_l_irs, "j_l_irs.f32")
QVN_TABLE(qvn_table_j_r_irs, "j_r_irs.f32")
QVN_TABLE(qvn_table_ltol_speaker_irs, "ltol_speaker_irs.f32")
QVN_TABLE(qvn_table_ltor_speaker_irs, "ltor_speaker_irs.f32")
QVN_TABLE(qvn_table_rtol_speaker_irs, "rtol_speaker_irs.f32")
QVN_TABLE(qvn_table_rtor_speaker_irs, "rtor_speaker_irs.f32")
QVN_TABLE(qvn_table_target_values, "target_values.f32")

    .section .note.GNU-stack, "", @progbits
