// Test helper: a copy of a weight file (data/quorvane_weights_format.md) with
// values changed and the checksum made right again, so that only the change
// under test can make the loader refuse it.
#ifndef QVN_TEST_WEIGHT_FILE_EDIT_H
#define QVN_TEST_WEIGHT_FILE_EDIT_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace qvn_test {

// change(table index, table name, value index, value) gives the new value.
template <typename Change>
std::vector<unsigned char> changed_weight_file(const unsigned char* file, std::size_t size, Change change) {
    std::vector<unsigned char> f(file, file + size);
    auto u32 = [&f](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, &f[at], 4);
        return static_cast<std::size_t>(v);
    };
    std::size_t at = 8;
    at += 4 + u32(at);
    const std::size_t tables = u32(at);
    at += 4;
    for (std::size_t t = 0; t < tables; ++t) {
        const std::string name(reinterpret_cast<const char*>(&f[at + 4]), u32(at));
        at += 4 + u32(at);
        const std::size_t rank = u32(at);
        at += 4;
        std::size_t count = 1;
        for (std::size_t r = 0; r < rank; ++r) count *= u32(at + 4 * r);
        at += 4 * rank;
        for (std::size_t i = 0; i < count; ++i, at += 4) {
            float v;
            std::memcpy(&v, &f[at], 4);
            v = change(t, name, i, v);
            std::memcpy(&f[at], &v, 4);
        }
    }
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < at; ++i) {
        crc ^= f[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    std::memcpy(&f[at], &crc, 4);
    return f;
}

// Every value times a factor.
struct scaled {
    float factor;
    float operator()(std::size_t, const std::string&, std::size_t, float v) const { return v * factor; }
};

// Each value moved by a normal deviate as large as the value itself.
struct perturbed {
    std::mt19937 rng{20261217};
    std::normal_distribution<float> normal{0.0f, 1.0f};
    float operator()(std::size_t, const std::string&, std::size_t, float v) {
        return v + std::fabs(v) * normal(rng) + 0.01f * normal(rng);
    }
};

}  // namespace qvn_test

#endif
