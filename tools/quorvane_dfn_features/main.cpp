// quorvane-dfn-features: runs the engine's deep-filtering feature extractor
// over a raw file of float32 mono samples at 48 kHz (little-endian) and writes,
// for every 480-sample frame advancing by 240, the newest frame's features as
// float32: 32 ERB features, then 96 real and 96 imaginary parts of the
// normalised low bins (224 values per frame).
//
// Used by tools/train/check_dfn_features.py to confirm that the training
// pipeline feeds the network what the engine feeds it.
#include <cstdio>
#include <vector>

#include "denoise/qvn_nn_dfn_feature_extractor.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quorvane-dfn-features <in.f32> <out.f32>\n");
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (!in) {
        std::fprintf(stderr, "quorvane-dfn-features: cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<float> x;
    float buf[4096];
    size_t n;
    while ((n = std::fread(buf, sizeof(float), 4096, in)) > 0) x.insert(x.end(), buf, buf + n);
    std::fclose(in);

    constexpr int N = 480, HOP = 240, BANDS = 32, DF = 96, FRAMES = 3;
    qvn_nn_dfn_feature_extractor fx(N, HOP, BANDS, DF, FRAMES);
    std::vector<float> erb(FRAMES * BANDS), df(2 * FRAMES * DF), row(BANDS + 2 * DF);
    std::vector<Ipp32fc> spectrum(N / 2 + 1);
    std::FILE* out = std::fopen(argv[2], "wb");
    if (!out) {
        std::fprintf(stderr, "quorvane-dfn-features: cannot write %s\n", argv[2]);
        return 1;
    }
    for (size_t start = 0; start + N <= x.size(); start += HOP) {
        fx.process(x.data() + start, erb.data(), df.data(), spectrum.data());
        for (int b = 0; b < BANDS; ++b) row[b] = erb[(FRAMES - 1) * BANDS + b];
        for (int f = 0; f < DF; ++f) {
            row[BANDS + f] = df[(FRAMES - 1) * DF + f];
            row[BANDS + DF + f] = df[(2 * FRAMES - 1) * DF + f];
        }
        if (std::fwrite(row.data(), sizeof(float), row.size(), out) != row.size()) {
            std::fprintf(stderr, "quorvane-dfn-features: cannot write %s\n", argv[2]);
            std::fclose(out);
            return 1;
        }
    }
    return std::fclose(out) == 0 ? 0 : 1;
}
