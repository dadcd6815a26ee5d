// quorvane-weights: writes the deep-filtering network's pass-through weight
// set, the built-in default until a trained set replaces it.
//
//   quorvane-weights --passthrough OUT.qvnw
//
// The set makes the network hand back its input, delayed: every weight is 0
// and every batch-normalisation scale 0, except that
//  - the ERB gain path ends in a bias of 30, whose sigmoid is exactly 1.0f;
//  - the deep-filter pathway's last normalisation has bias 1 on channel 8
//    (the real part of tap 4, the tap of the newest frame) and 0 elsewhere,
//    so the filter passes the current frame unchanged;
//  - running variances are 1 (the scales stay finite).
// Output: the container of data/quorvane_weights_format.md, byte for byte the
// same on every run.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "data/quorvane_dfn_tables.h"

namespace {

constexpr float GAIN_BIAS = 30.0f;  // sigmoid(30) rounds to 1.0f
constexpr int PASS_TAP_CHANNEL = 8; // (real, imaginary) pairs, tap 4 first value

void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void put_f32(std::vector<unsigned char>& out, float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    put_u32(out, v);
}

bool ends_with(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

std::vector<float> passthrough_values(const quorvane_weight_table_info& info) {
    const std::string name = info.name;
    std::vector<float> v(static_cast<std::size_t>(quorvane_table_values(info)), 0.0f);
    if (ends_with(name, "_running_var_48k")) v.assign(v.size(), 1.0f);
    if (name == "BatchNorm2d_erb_dec_conv0_out_1_bias_48k") v.assign(v.size(), GAIN_BIAS);
    if (name == "BatchNorm2d_df_dec_df_convp_3_bias_48k") v[PASS_TAP_CHANNEL] = 1.0f;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "--passthrough") != 0) {
        std::fprintf(stderr, "usage: quorvane-weights --passthrough OUT.qvnw\n");
        return 2;
    }
    std::vector<unsigned char> out;
    out.insert(out.end(), {'Q', 'V', 'N', 'W'});
    put_u32(out, 1);
    const std::size_t model_length = std::strlen(QVN_DFN_MODEL_NAME);
    put_u32(out, static_cast<std::uint32_t>(model_length));
    out.insert(out.end(), QVN_DFN_MODEL_NAME, QVN_DFN_MODEL_NAME + model_length);
    put_u32(out, QVN_DFN_TABLE_COUNT);
    for (const quorvane_weight_table_info& info : QVN_DFN_TABLES) {
        const std::size_t n = std::strlen(info.name);
        put_u32(out, static_cast<std::uint32_t>(n));
        out.insert(out.end(), info.name, info.name + n);
        put_u32(out, static_cast<std::uint32_t>(info.rank));
        for (int d = 0; d < info.rank; ++d) put_u32(out, static_cast<std::uint32_t>(info.dims[d]));
        for (float f : passthrough_values(info)) put_f32(out, f);
    }
    put_u32(out, static_cast<std::uint32_t>(crc32(0L, out.data(), static_cast<uInt>(out.size()))));

    const std::string path = argv[2];
    const std::string temporary = path + ".tmp";
    std::FILE* f = std::fopen(temporary.c_str(), "wb");
    if (f == nullptr || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "quorvane-weights: cannot write %s\n", temporary.c_str());
        return 1;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "quorvane-weights: cannot rename %s\n", temporary.c_str());
        return 1;
    }
    return 0;
}
