// quorvane-weights: writes the deep-filtering network's pass-through weight
// set, and the aligned images the library embeds.
//
//   quorvane-weights --passthrough OUT.qvnw
//   quorvane-weights --image IN.qvnw OUT.image
//
// --image writes the weight file IN as an aligned image
// (data/quorvane_weight_image.h): the file's bytes with zeros around each
// table's values, so the library reads the tables in place. Only the
// container is walked; the library checks the model, values and checksum
// when it first uses the image.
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
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data/quorvane_dfn_tables.h"
#include "data/quorvane_weight_image.h"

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

// Writes bytes to path through a temporary file, so a failed run leaves no
// half-written output for the build to take as done.
int write_file(const std::string& path, const std::vector<unsigned char>& out) {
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

int write_image(const char* in, const std::string& path) {
    std::ifstream file(in, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "quorvane-weights: cannot read %s\n", in);
        return 1;
    }
    const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    std::vector<unsigned char> image;
    if (!quorvane_weight_image_of_file(bytes.data(), bytes.size(), &image)) {
        std::fprintf(stderr, "quorvane-weights: %s is not a weight file\n", in);
        return 1;
    }
    return write_file(path, image);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--image") == 0) return write_image(argv[2], argv[3]);
    if (argc != 3 || std::strcmp(argv[1], "--passthrough") != 0) {
        std::fprintf(stderr, "usage: quorvane-weights --passthrough OUT.qvnw | --image IN.qvnw OUT.image\n");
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

    return write_file(argv[2], out);
}
