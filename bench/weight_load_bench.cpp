// Cost of installing a weight set, on the loading thread's CPU clock: the
// container check alone (parse) and the whole load, whose difference is the
// network check's probe; the same run gives the ratio for both models.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_clock.h"
#include "data/quorvane_weights.h"
#include "denoise/quorvane_weight_probe.h"
#include "engine/quorvane_logger.h"

namespace {

enum step { PARSE, PROBE, LOAD };

// Argument 0: the model (0 deep filtering, 1 trained low level); argument 1:
// the step (parse, probe alone, the whole load).
void BM_WeightLoad(benchmark::State& state) {
    const bool dfn = state.range(0) == 0;
    const step what = static_cast<step>(state.range(1));
    std::size_t size = 0;
    const unsigned char* data =
        dfn ? quorvane_builtin_dfn_weight_file(&size) : quorvane_builtin_rnnoise_weight_file(&size);
    const std::vector<unsigned char> file(data, data + size);
    std::shared_ptr<const quorvane_weight_set> set;
    std::string reason;
    auto parse = [&] {
        return dfn ? quorvane_weight_set::parse(file.data(), file.size(), "bench", QVN_DFN_MODEL_NAME, QVN_DFN_TABLES,
                                                QVN_DFN_TABLE_COUNT, &set, &reason)
                   : quorvane_weight_set::parse(file.data(), file.size(), "bench", QVN_RNNOISE_MODEL_NAME,
                                                QVN_RNNOISE_TABLES, QVN_RNNOISE_TABLE_COUNT, &set, &reason);
    };
    parse();
    qvn_logger::get_logger()->set_enabled(false);  // a load logs its success at INFO
    const double start = qvn_thread_seconds();
    for (auto _ : state) {
        qvn_error_code code = QVN_ERROR_NONE;
        if (what == PARSE) code = parse();
        if (what == PROBE) code = dfn ? quorvane_check_dfn_weights(set, &reason) : quorvane_check_rnnoise_weights(set, &reason);
        if (what == LOAD)
            code = dfn ? quorvane_load_dfn_weights(file.data(), file.size())
                       : quorvane_load_rnnoise_weights(file.data(), file.size());
        if (code != QVN_ERROR_NONE) state.SkipWithError(reason.c_str());
        benchmark::ClobberMemory();
    }
    const double seconds = qvn_thread_seconds() - start;
    qvn_logger::get_logger()->set_enabled(true);
    state.counters["cpu_ms"] = seconds / static_cast<double>(state.iterations()) * 1e3;
    quorvane_restore_builtin_dfn_weights();
    quorvane_restore_builtin_rnnoise_weights();
}
BENCHMARK(BM_WeightLoad)
    ->ArgNames({"model", "step"})
    ->ArgsProduct({{0, 1}, {PARSE, PROBE, LOAD}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
