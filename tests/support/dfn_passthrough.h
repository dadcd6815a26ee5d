// Installs the deep-filtering network's pass-through weight set (written by
// quorvane-weights at build time): the ERB gains are 1 and the deep filter
// passes its newest frame, so the front end gives its input back 720 samples
// later. Tests of alignment and latency use it; the built-in set is trained.
#ifndef QVN_TEST_DFN_PASSTHROUGH_H
#define QVN_TEST_DFN_PASSTHROUGH_H

#include <gtest/gtest.h>

#include "data/quorvane_weights.h"

namespace qvn_test {

// In use while the object lives; the built-in set is back afterwards.
class passthrough_dfn_weights {
public:
    passthrough_dfn_weights() {
        EXPECT_EQ(quorvane_load_dfn_weights(QVN_TEST_DFN_PASSTHROUGH), QVN_ERROR_NONE) << QVN_TEST_DFN_PASSTHROUGH;
    }
    ~passthrough_dfn_weights() { quorvane_restore_builtin_dfn_weights(); }
    passthrough_dfn_weights(const passthrough_dfn_weights&) = delete;
    passthrough_dfn_weights& operator=(const passthrough_dfn_weights&) = delete;
};

}  // namespace qvn_test

#endif
