/*
 * Detects once the widest level the CPU runs (feature checks only on GCC-style x86-64 builds,
 * plain elsewhere) and keeps the level kernels use in one atomic starting there, which
 * qvn_cpu_limit narrows.
 */
#include "engine/qvn_cpu_features.h"

#include <atomic>

namespace {

qvn_cpu_level detect() noexcept {
#if defined(__GNUC__) && defined(__x86_64__)
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2 && __builtin_cpu_supports("avx512f")) return qvn_cpu_level::avx512;
    if (avx2) return qvn_cpu_level::avx2;
#endif
    return qvn_cpu_level::plain;
}

}  // namespace

std::atomic<int> qvn_cpu_detail::level_in_use{static_cast<int>(qvn_cpu_detected())};

qvn_cpu_level qvn_cpu_detected() noexcept {
    static const qvn_cpu_level detected = detect();
    return detected;
}

qvn_cpu_level qvn_cpu_limit(qvn_cpu_level most) noexcept {
    const int best = static_cast<int>(qvn_cpu_detected());
    int wanted = static_cast<int>(most);
    if (wanted < 0) wanted = 0;
    // Clamps to plain .. detected: on an AVX2 machine, asking for avx512 stores min(2, 1) = 1.
    const int use = wanted < best ? wanted : best;
    qvn_cpu_detail::level_in_use.store(use, std::memory_order_relaxed);
    return static_cast<qvn_cpu_level>(use);
}
