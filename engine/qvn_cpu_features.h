// The processor's vector instruction sets, detected once per process, and
// the one switch that narrows what every kernel family uses.
//
// The engine's tuned loops (vector math, the mixer's sums, the 3D
// renderer's spectral accumulation, the inference kernels, the hand-tuned
// suppressor's correlations) each come in a plain build and builds for
// wider instruction sets, gathered in one table per level
// (engine/qvn_kernels.h). Each family runs the widest build that the level
// in use allows and that its shapes suit; the level in use starts as the
// widest the CPU runs, and qvn_cpu_limit narrows it for tests and
// benchmarks, so every build of every family can be run, and compared with
// its plain reference, on a machine that has the widest one.
//
// Threading: qvn_cpu_detected and qvn_cpu_level_in_use may be called from
// any thread (the level in use is one relaxed atomic; the kernels read it at
// each call). qvn_cpu_limit is for tests and benchmarks: calls made while
// it runs may take either level. Nothing here allocates, logs or locks.
#ifndef QVN_CPU_FEATURES_H
#define QVN_CPU_FEATURES_H

#include <atomic>

// Instruction-set levels, each including the ones below it.
enum class qvn_cpu_level : int {
    plain = 0,   // baseline x86-64 (SSE2)
    avx2 = 1,    // AVX2 with FMA
    avx512 = 2,  // AVX-512 Foundation (with AVX2 and FMA)
};

// The widest level this CPU runs, detected at the first call.
qvn_cpu_level qvn_cpu_detected() noexcept;

// The level in use, read by every kernel call: a relaxed atomic (a plain
// load on x86-64), set during static initialisation. A kernel called by
// another translation unit's static initialiser before that sees the plain
// level and takes the plain build.
namespace qvn_cpu_detail {
extern std::atomic<int> level_in_use;
}

// The level the kernels use now: the detected one unless narrowed.
inline qvn_cpu_level qvn_cpu_level_in_use() noexcept {
    return static_cast<qvn_cpu_level>(qvn_cpu_detail::level_in_use.load(std::memory_order_relaxed));
}

// Lets the kernels use at most `most` (never more than the CPU runs, so
// qvn_cpu_limit(qvn_cpu_level::avx512) restores the detected level);
// returns the level now in use.
qvn_cpu_level qvn_cpu_limit(qvn_cpu_level most) noexcept;

// True when the level in use includes `level`.
inline bool qvn_cpu_allows(qvn_cpu_level level) noexcept {
    return static_cast<int>(qvn_cpu_level_in_use()) >= static_cast<int>(level);
}

#endif  // QVN_CPU_FEATURES_H
