// Thread CPU time for benchmarks: the share of a core a component needs is
// its own thread's CPU time, which other load on the machine moves far less
// than wall-clock time.
#ifndef QVN_BENCH_CLOCK_H
#define QVN_BENCH_CLOCK_H

#include <time.h>

// Seconds of CPU time the calling thread has used.
inline double qvn_thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

#endif  // QVN_BENCH_CLOCK_H
