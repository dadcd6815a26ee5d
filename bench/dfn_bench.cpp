// Cost of the deep-filtering noise suppressor with a random (trained-like)
// weight set: one hop of the network (one 480-sample frame), the front end
// per 10 ms block (two hops, plus dither, overlap-add and the dry path), and
// the two kernels that carry most of the multiply-adds, at the network's
// shapes: one GRU step (256 x 256), two steps as the front end pairs them,
// and a pointwise convolution (64 x 64 over 96 bins).
//
// Counters, all from the thread's CPU time: us_per_call; for the front end
// real_time_factor (CPU time over the 10 ms the block lasts; the target is
// at most 0.03 per talker); fma_peak_fraction: multiply-adds per second
// over the single-core FMA peak measured in the same run (bench/fma_peak.h).
// kernels: the vector build in use (0 plain, 1 AVX2, 2 AVX-512).
#include <benchmark/benchmark.h>
#include <time.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/fma_peak.h"
#include "data/quorvane_weights.h"
#include "denoise/dfn_model.h"
#include "denoise/quorvane_anc_dfn.h"
#include "denoise/quorvane_neural_network.h"
#include "denoise/qvn_nn_kernels.h"
#include "engine/qvn_cpu_features.h"

namespace {

// Multiply-adds of one network call, layer by layer: ERB encoder,
// deep-filter encoder, embedding, ERB decoder, deep-filter decoder.
constexpr double NETWORK_MACS = (18432 + 3072 + 65536 + 1536 + 32768 + 1536 + 32768) +
                                (55296 + 393216 + 9216 + 196608 + 196608) + (32768 + 393216) +
                                (8192 + 393216 + 16384 + 512 + 1536 + 32768 + 512 + 1536 + 65536 + 1024 + 3072 +
                                 131072 + 2048 + 6144) +
                                (153600 + 9600 + 8192 + 393216 + 30720);
constexpr double GRU_MACS = 6.0 * 256 * 256;
constexpr double POINTWISE_MACS = 64.0 * 64 * 96;
constexpr double BLOCK_SECONDS = 480 / 48000.0;

double thread_seconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// A weight file of the network's layout with random values (batch-norm
// variances positive), as a trained set would be.
const std::vector<unsigned char>& random_file() {
    static const std::vector<unsigned char> bytes = [] {
        std::mt19937 rng(42);
        std::uniform_real_distribution<float> u(-0.08f, 0.08f);
        std::vector<unsigned char> file;
        auto u32 = [&](std::uint32_t v) {
            for (int i = 0; i < 4; ++i) file.push_back(static_cast<unsigned char>(v >> (8 * i)));
        };
        auto text = [&](const char* s) {
            u32(static_cast<std::uint32_t>(std::strlen(s)));
            file.insert(file.end(), s, s + std::strlen(s));
        };
        for (const char c : {'Q', 'V', 'N', 'W'}) file.push_back(static_cast<unsigned char>(c));
        u32(1);
        text(QVN_DFN_MODEL_NAME);
        u32(QVN_DFN_TABLE_COUNT);
        for (const quorvane_weight_table_info& info : QVN_DFN_TABLES) {
            text(info.name);
            u32(static_cast<std::uint32_t>(info.rank));
            for (int d = 0; d < info.rank; ++d) u32(static_cast<std::uint32_t>(info.dims[d]));
            const bool variance = std::strstr(info.name, "running_var") != nullptr;
            for (long i = 0; i < quorvane_table_values(info); ++i) {
                const float v = variance ? 1.0f + u(rng) : u(rng);
                std::uint32_t bits;
                std::memcpy(&bits, &v, 4);
                u32(bits);
            }
        }
        u32(static_cast<std::uint32_t>(crc32(0L, file.data(), static_cast<uInt>(file.size()))));
        return file;
    }();
    return bytes;
}

std::shared_ptr<const quorvane_weight_set> random_set() {
    static const std::shared_ptr<const quorvane_weight_set> set = [] {
        std::shared_ptr<const quorvane_weight_set> parsed;
        quorvane_weight_set::parse(random_file().data(), random_file().size(), "bench", QVN_DFN_MODEL_NAME,
                                   QVN_DFN_TABLES, QVN_DFN_TABLE_COUNT, &parsed, nullptr);
        return parsed;
    }();
    return set;
}

std::vector<float> noisy_voice(size_t n) {
    std::mt19937 rng(5);
    std::normal_distribution<float> g(0.0f, 0.02f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = 0.2f * static_cast<float>(std::sin(2.0 * 3.14159265 * 150.0 * static_cast<double>(i) / 48000.0)) +
               g(rng);
    return v;
}

// Runs body per iteration on the thread's CPU clock and reports.
template <typename Body>
void run_and_report(benchmark::State& state, double macs_per_call, double seconds_of_audio, Body body) {
    const double peak = qvn_bench::fma_peak();
    const double start = thread_seconds();
    for (auto _ : state) body();
    const double seconds = thread_seconds() - start;
    const double calls = static_cast<double>(state.iterations());
    state.counters["us_per_call"] = seconds / calls * 1e6;
    if (seconds_of_audio > 0.0) state.counters["real_time_factor"] = seconds / calls / seconds_of_audio;
    state.counters["fma_peak_fraction"] = macs_per_call * calls / seconds / peak;
    state.counters["peak_Gfma_lanes"] = peak / 1e9;
    state.counters["kernels"] = static_cast<int>(qvn_cpu_level_in_use());
    // The level switch is process-wide: later benchmarks get the CPU's own.
    qvn_cpu_limit(qvn_cpu_detected());
}

// Argument: the widest kernel build to use, as a qvn_cpu_level (2 = whatever
// the CPU has); it narrows every kernel family, the vector math too.
void BM_DfnNetworkHop(benchmark::State& state) {
    qvn_cpu_limit(static_cast<qvn_cpu_level>(state.range(0)));
    dfn_model net(random_set());
    const std::vector<float> signal = noisy_voice(480 * 64);
    std::vector<float> out(480);
    size_t call = 0;
    for (int i = 0; i < 8; ++i) net.process(signal.data() + 240 * i, out.data());
    run_and_report(state, NETWORK_MACS, 0.0, [&] {
        net.process(signal.data() + (call++ % 120) * 240, out.data());
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_DfnNetworkHop)->ArgName("kernels")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// One talker's 10 ms block (480 samples) through the front end.
void BM_DfnFrontEndBlock(benchmark::State& state) {
    qvn_cpu_limit(static_cast<qvn_cpu_level>(state.range(0)));
    // The front end builds on the set in use, the built-in one (the random
    // set does not pass the load's network check; the work per block is the
    // same for any set).
    quorvane_anc_dfn fe(48000, 1, 480);
    const std::vector<float> signal = noisy_voice(480 * 64);
    std::vector<float> block(480), dry(480);
    size_t call = 0;
    run_and_report(state, 2 * NETWORK_MACS, BLOCK_SECONDS, [&] {
        std::copy(signal.begin() + static_cast<long>((call % 64) * 480),
                  signal.begin() + static_cast<long>((call % 64 + 1) * 480), block.begin());
        ++call;
        fe.process(block.data(), block.data(), dry.data(), true);
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_DfnFrontEndBlock)->ArgName("kernels")->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

// The encoder's GRU over the tables of a weight set (which must outlive it).
qvn_nn_gru_layer encoder_gru(const quorvane_weight_set& set) {
    const char* gates[6] = {"weight_ih_l0_r", "weight_ih_l0_z", "weight_ih_l0_n",
                            "weight_hh_l0_r", "weight_hh_l0_z", "weight_hh_l0_n"};
    const char* biases[6] = {"bias_ih_l0_r", "bias_ih_l0_z", "bias_ih_l0_n",
                             "bias_hh_l0_r", "bias_hh_l0_z", "bias_hh_l0_n"};
    const float* w[6];
    const float* b[6];
    for (int i = 0; i < 6; ++i) {
        w[i] = set.find((std::string("GRU_enc_emb_gru_gru_") + gates[i] + "_48k").c_str(), 65536);
        b[i] = set.find((std::string("GRU_enc_emb_gru_gru_") + biases[i] + "_48k").c_str(), 256);
    }
    return qvn_nn_gru_layer(256, 256, {w[0], w[1], w[2], w[3], w[4], w[5], b[0], b[1], b[2], b[3], b[4], b[5]});
}

void BM_DfnGruStep(benchmark::State& state) {
    qvn_cpu_limit(static_cast<qvn_cpu_level>(state.range(0)));
    const auto set = random_set();
    qvn_nn_gru_layer gru = encoder_gru(*set);
    const std::vector<float> in = noisy_voice(256);
    std::vector<float> out(256);
    run_and_report(state, GRU_MACS, 0.0, [&] {
        gru.process(in.data(), out.data());
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_DfnGruStep)->ArgName("kernels")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

// Two GRU steps as the front end runs the first GRU: the input products of
// both steps in one pass over the input matrices, then the two recurrences.
// us_per_call covers both steps.
void BM_DfnGruPairedSteps(benchmark::State& state) {
    qvn_cpu_limit(static_cast<qvn_cpu_level>(state.range(0)));
    const auto set = random_set();
    qvn_nn_gru_layer gru = encoder_gru(*set);
    const std::vector<float> in = noisy_voice(512);
    std::vector<float> products(2 * 768), out(256);
    run_and_report(state, 2 * GRU_MACS, 0.0, [&] {
        gru.input_products2(in.data(), in.data() + 256, products.data(), products.data() + 768);
        gru.step(products.data(), out.data());
        gru.step(products.data() + 768, out.data());
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_DfnGruPairedSteps)->ArgName("kernels")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_DfnPointwiseConv(benchmark::State& state) {
    qvn_cpu_limit(static_cast<qvn_cpu_level>(state.range(0)));
    const auto set = random_set();
    qvn_nn_conv2d_layer conv(qvn_nn_conv2d_shape().input_bins(96).input_channels(64).output_channels(64),
                             set->find("Conv2d_enc_df_conv0_2_weight_48k", 4096));
    const std::vector<float> in = noisy_voice(64 * 96);
    std::vector<float> out(64 * 96);
    run_and_report(state, POINTWISE_MACS, 0.0, [&] {
        conv.process(in.data(), out.data());
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_DfnPointwiseConv)->ArgName("kernels")->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// One 256 x 256 matrix-vector product, the GRU's building block, with the
// matrix (256 kB) resident in the core's L2: the kernel's own rate, apart
// from the memory traffic of a whole GRU step (1.5 MB of weights).
void BM_DfnMatvec256(benchmark::State& state) {
    qvn_cpu_limit(static_cast<qvn_cpu_level>(state.range(0)));
    const std::vector<float> w = noisy_voice(256 * 256), x = noisy_voice(256);
    std::vector<float> y(256);
    run_and_report(state, 256.0 * 256, 0.0, [&] {
        qvn_nn_matvec(w.data(), 256, 256, x.data(), y.data());
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_DfnMatvec256)->ArgName("kernels")->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
