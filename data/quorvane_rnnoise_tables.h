// Names and shapes of the low-level suppressor's weight tables, in the order
// a weight file (data/quorvane_weights_format.md) of model "rnnoise" holds
// them: per layer, dense weights [inputs][outputs] then bias [outputs]; GRU
// matrices [hidden][input] for the input side (r, z, n), then [hidden][hidden]
// for the hidden side, then the six bias vectors [hidden] in the same order.
// Header only, so the weight tools can use it without the engine.
#ifndef QUORVANE_RNNOISE_TABLES_H
#define QUORVANE_RNNOISE_TABLES_H

#include "data/quorvane_dfn_tables.h"

#define QVN_RNNOISE_DENSE(name, in, out) \
    {name "_weight", 2, {in, out, 0, 0}}, { name "_bias", 1, {out, 0, 0, 0} }
#define QVN_RNNOISE_GRU(name, in, hidden)                                                               \
    {name "_weight_ih_r", 2, {hidden, in, 0, 0}}, {name "_weight_ih_z", 2, {hidden, in, 0, 0}},         \
        {name "_weight_ih_n", 2, {hidden, in, 0, 0}}, {name "_weight_hh_r", 2, {hidden, hidden, 0, 0}}, \
        {name "_weight_hh_z", 2, {hidden, hidden, 0, 0}}, {name "_weight_hh_n", 2, {hidden, hidden, 0, 0}}, \
        {name "_bias_ih_r", 1, {hidden, 0, 0, 0}}, {name "_bias_ih_z", 1, {hidden, 0, 0, 0}},           \
        {name "_bias_ih_n", 1, {hidden, 0, 0, 0}}, {name "_bias_hh_r", 1, {hidden, 0, 0, 0}},           \
        {name "_bias_hh_z", 1, {hidden, 0, 0, 0}}, { name "_bias_hh_n", 1, {hidden, 0, 0, 0} }

// The model name a weight file of this network carries.
constexpr const char* QVN_RNNOISE_MODEL_NAME = "rnnoise";

// Feature count and layer widths of the network.
constexpr int QVN_RNNOISE_FEATURES = 42;
constexpr int QVN_RNNOISE_BANDS = 22;
constexpr int QVN_RNNOISE_INPUT_DENSE = 24;
constexpr int QVN_RNNOISE_VAD_GRU = 24;
constexpr int QVN_RNNOISE_NOISE_GRU = 48;
constexpr int QVN_RNNOISE_DENOISE_GRU = 96;

inline constexpr quorvane_weight_table_info QVN_RNNOISE_TABLES[] = {
    QVN_RNNOISE_DENSE("input_dense", QVN_RNNOISE_FEATURES, QVN_RNNOISE_INPUT_DENSE),
    QVN_RNNOISE_GRU("vad_gru", QVN_RNNOISE_INPUT_DENSE, QVN_RNNOISE_VAD_GRU),
    QVN_RNNOISE_DENSE("vad_out", QVN_RNNOISE_VAD_GRU, 1),
    QVN_RNNOISE_GRU("noise_gru", QVN_RNNOISE_INPUT_DENSE + QVN_RNNOISE_VAD_GRU + QVN_RNNOISE_FEATURES,
                    QVN_RNNOISE_NOISE_GRU),
    QVN_RNNOISE_GRU("denoise_gru", QVN_RNNOISE_NOISE_GRU + QVN_RNNOISE_VAD_GRU + QVN_RNNOISE_FEATURES,
                    QVN_RNNOISE_DENOISE_GRU),
    QVN_RNNOISE_DENSE("denoise_out", QVN_RNNOISE_DENOISE_GRU, QVN_RNNOISE_BANDS),
};
constexpr int QVN_RNNOISE_TABLE_COUNT = static_cast<int>(sizeof(QVN_RNNOISE_TABLES) / sizeof(QVN_RNNOISE_TABLES[0]));

#undef QVN_RNNOISE_DENSE
#undef QVN_RNNOISE_GRU

#endif  // QUORVANE_RNNOISE_TABLES_H
