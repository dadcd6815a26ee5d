// Names and shapes of the deep-filtering network's weight tables, in the
// order a weight file (data/quorvane_weights_format.md) holds them.
//
// Each name joins the layer kind, the layer's path, the parameter and the
// suffix 48k. Shapes are outermost first: convolution weights
// [out][in/groups][kernel frames][kernel bins], transposed convolution
// [channels][1][1][kernel bins], grouped linear [groups][in/groups][out/groups],
// GRU matrices [hidden][input] and biases [hidden] (one table per gate r, z,
// n), batch normalisation one value per channel. Header only, so the weight
// tools can use it without the engine.
#ifndef QUORVANE_DFN_TABLES_H
#define QUORVANE_DFN_TABLES_H

// Describes one table a weight file must hold: its name and its shape. Only the first rank entries
// of dims count as the shape (see quorvane_table_values). The low-level suppressor's table list
// uses the same type.
struct quorvane_weight_table_info {
    const char* name;
    int rank;     // 1 .. 4
    int dims[4];  // outermost first; unused entries 0
};

// Expands to four tables in a fixed order: weight, bias, running mean and running variance, each
// holding c values. With c = 64 that is 256 values per use; with c = 1 it is four.
#define QVN_DFN_BN(path, c)                                         \
    {"BatchNorm2d_" path "_weight_48k", 1, {c, 0, 0, 0}},           \
        {"BatchNorm2d_" path "_bias_48k", 1, {c, 0, 0, 0}},         \
        {"BatchNorm2d_" path "_running_mean_48k", 1, {c, 0, 0, 0}}, \
        {"BatchNorm2d_" path "_running_var_48k", 1, {c, 0, 0, 0}}
// Expands to twelve tables for one single-layer GRU of width 256 with input 256. The six matrices
// (input side r, z, n, then hidden side) hold 65,536 values each, and the six biases hold 256
// each, giving 394,752 values per use. Every GRU in the list goes through this macro, so all three
// share those widths.
#define QVN_DFN_GRU(path)                                             \
    {"GRU_" path "_weight_ih_l0_r_48k", 2, {256, 256, 0, 0}},         \
        {"GRU_" path "_weight_ih_l0_z_48k", 2, {256, 256, 0, 0}},     \
        {"GRU_" path "_weight_ih_l0_n_48k", 2, {256, 256, 0, 0}},     \
        {"GRU_" path "_weight_hh_l0_r_48k", 2, {256, 256, 0, 0}},     \
        {"GRU_" path "_weight_hh_l0_z_48k", 2, {256, 256, 0, 0}},     \
        {"GRU_" path "_weight_hh_l0_n_48k", 2, {256, 256, 0, 0}},     \
        {"GRU_" path "_bias_ih_l0_r_48k", 1, {256, 0, 0, 0}},         \
        {"GRU_" path "_bias_ih_l0_z_48k", 1, {256, 0, 0, 0}},         \
        {"GRU_" path "_bias_ih_l0_n_48k", 1, {256, 0, 0, 0}},         \
        {"GRU_" path "_bias_hh_l0_r_48k", 1, {256, 0, 0, 0}},         \
        {"GRU_" path "_bias_hh_l0_z_48k", 1, {256, 0, 0, 0}},         \
        {"GRU_" path "_bias_hh_l0_n_48k", 1, {256, 0, 0, 0}}

// The model name a weight file of this network carries.
constexpr const char* QVN_DFN_MODEL_NAME = "dfn";

// Entries stay in file order, and each macro adds its tables in place, so moving a line or a macro
// use changes which file table each entry describes. Example: the grouped linear enc_df_fc_emb
// holds 8 x 384 x 64 = 196,608 values.
inline constexpr quorvane_weight_table_info QVN_DFN_TABLES[] = {
    {"Conv2d_enc_erb_conv0_1_weight_48k", 4, {64, 1, 3, 3}},
    QVN_DFN_BN("enc_erb_conv0_2", 64),
    {"Conv2d_enc_erb_conv1_0_weight_48k", 4, {64, 1, 1, 3}},
    {"Conv2d_enc_erb_conv1_1_weight_48k", 4, {64, 64, 1, 1}},
    QVN_DFN_BN("enc_erb_conv1_2", 64),
    {"Conv2d_enc_erb_conv2_0_weight_48k", 4, {64, 1, 1, 3}},
    {"Conv2d_enc_erb_conv2_1_weight_48k", 4, {64, 64, 1, 1}},
    QVN_DFN_BN("enc_erb_conv2_2", 64),
    {"Conv2d_enc_erb_conv3_0_weight_48k", 4, {64, 1, 1, 3}},
    {"Conv2d_enc_erb_conv3_1_weight_48k", 4, {64, 64, 1, 1}},
    QVN_DFN_BN("enc_erb_conv3_2", 64),
    {"Conv2d_enc_df_conv0_1_weight_48k", 4, {64, 1, 3, 3}},
    {"Conv2d_enc_df_conv0_2_weight_48k", 4, {64, 64, 1, 1}},
    QVN_DFN_BN("enc_df_conv0_3", 64),
    {"Conv2d_enc_df_conv1_0_weight_48k", 4, {64, 1, 1, 3}},
    {"Conv2d_enc_df_conv1_1_weight_48k", 4, {64, 64, 1, 1}},
    QVN_DFN_BN("enc_df_conv1_2", 64),
    {"GroupedLinearEinsum_enc_df_fc_emb_0_weight_48k", 3, {8, 384, 64, 0}},
    {"GroupedLinearEinsum_enc_emb_gru_linear_in_0_weight_48k", 3, {8, 128, 32, 0}},
    QVN_DFN_GRU("enc_emb_gru_gru"),
    {"GroupedLinearEinsum_erb_dec_emb_gru_linear_in_0_weight_48k", 3, {8, 32, 32, 0}},
    QVN_DFN_GRU("erb_dec_emb_gru_gru"),
    {"GroupedLinearEinsum_erb_dec_emb_gru_linear_out_0_weight_48k", 3, {8, 32, 64, 0}},
    {"Conv2d_erb_dec_conv3p_0_weight_48k", 4, {64, 1, 1, 1}},
    QVN_DFN_BN("erb_dec_conv3p_1", 64),
    {"Conv2d_erb_dec_convt3_0_weight_48k", 4, {64, 1, 1, 3}},
    {"Conv2d_erb_dec_convt3_1_weight_48k", 4, {64, 64, 1, 1}},
    QVN_DFN_BN("erb_dec_convt3_2", 64),
    {"Conv2d_erb_dec_conv2p_0_weight_48k", 4, {64, 1, 1, 1}},
    QVN_DFN_BN("erb_dec_conv2p_1", 64),
    {"ConvTranspose2d_erb_dec_convt2_0_weight_48k", 4, {64, 1, 1, 3}},
    {"Conv2d_erb_dec_convt2_1_weight_48k", 4, {64, 64, 1, 1}},
    QVN_DFN_BN("erb_dec_convt2_2", 64),
    {"Conv2d_erb_dec_conv1p_0_weight_48k", 4, {64, 1, 1, 1}},
    QVN_DFN_BN("erb_dec_conv1p_1", 64),
    {"ConvTranspose2d_erb_dec_convt1_0_weight_48k", 4, {64, 1, 1, 3}},
    {"Conv2d_erb_dec_convt1_1_weight_48k", 4, {64, 64, 1, 1}},
    QVN_DFN_BN("erb_dec_convt1_2", 64),
    {"Conv2d_erb_dec_conv0p_0_weight_48k", 4, {64, 1, 1, 1}},
    QVN_DFN_BN("erb_dec_conv0p_1", 64),
    {"Conv2d_erb_dec_conv0_out_0_weight_48k", 4, {1, 64, 1, 3}},
    QVN_DFN_BN("erb_dec_conv0_out_1", 1),
    {"Conv2d_df_dec_df_convp_1_weight_48k", 4, {10, 32, 5, 1}},
    {"Conv2d_df_dec_df_convp_2_weight_48k", 4, {10, 10, 1, 1}},
    QVN_DFN_BN("df_dec_df_convp_3", 10),
    {"GroupedLinearEinsum_df_dec_df_gru_linear_in_0_weight_48k", 3, {8, 32, 32, 0}},
    QVN_DFN_GRU("df_dec_df_gru_gru"),
    {"GroupedLinearEinsum_df_dec_df_out_0_weight_48k", 3, {8, 32, 120, 0}},
};

#undef QVN_DFN_BN
#undef QVN_DFN_GRU

// Counted from the array itself, so it follows any entry added or removed; the assertion below
// then forces such a change to be made on purpose.
constexpr int QVN_DFN_TABLE_COUNT = static_cast<int>(sizeof(QVN_DFN_TABLES) / sizeof(QVN_DFN_TABLES[0]));

// Multiplies only the first rank dimensions, so the zeros in unused entries never enter the
// product. {64, 1, 3, 3} gives 576, and a rank-1 {10, 0, 0, 0} gives 10.
constexpr long quorvane_table_values(const quorvane_weight_table_info& info) {
    long n = 1;
    for (int d = 0; d < info.rank; ++d) n *= info.dims[d];
    return n;
}

// Sums the value counts of every entry; being constexpr, the total can be checked while compiling.
constexpr long quorvane_dfn_value_count() {
    long n = 0;
    for (const auto& info : QVN_DFN_TABLES) n += quorvane_table_values(info);
    return n;
}

// Both checks fail the build if an entry is dropped or duplicated, or given a wrong dimension that
// changes the total, before any weight file is read.
static_assert(QVN_DFN_TABLE_COUNT == 126, "the network has 126 weight tables");
static_assert(quorvane_dfn_value_count() == 1517904, "the network has 1,517,904 weights");

#endif  // QUORVANE_DFN_TABLES_H
