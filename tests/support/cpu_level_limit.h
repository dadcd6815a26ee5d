// Narrows every kernel family (engine/qvn_cpu_features.h) to at most a level
// for the life of the object and puts the detected level, the widest the CPU
// runs, back when it ends: also when a failed assertion leaves the test
// early, so later tests of the binary never run narrowed.
#ifndef QVN_TEST_CPU_LEVEL_LIMIT_H
#define QVN_TEST_CPU_LEVEL_LIMIT_H

#include "engine/qvn_cpu_features.h"

namespace qvn_test {

class cpu_level_limit {
public:
    explicit cpu_level_limit(int most) : in_use(static_cast<int>(qvn_cpu_limit(static_cast<qvn_cpu_level>(most)))) {}
    ~cpu_level_limit() { qvn_cpu_limit(qvn_cpu_detected()); }
    cpu_level_limit(const cpu_level_limit&) = delete;
    cpu_level_limit& operator=(const cpu_level_limit&) = delete;

    // The level in use (the one asked for, or the widest the CPU runs).
    int level() const { return in_use; }

private:
    int in_use;
};

}  // namespace qvn_test

#endif  // QVN_TEST_CPU_LEVEL_LIMIT_H
