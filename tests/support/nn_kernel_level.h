// Narrows the inference layers' kernels (denoise/qvn_nn_kernels.h) to at
// most a level for the life of the object and puts the start-up choice, the
// widest level the CPU runs, back when it ends: also when a failed assertion
// leaves the test early, so later tests of the binary never run narrowed.
#ifndef QVN_TEST_NN_KERNEL_LEVEL_H
#define QVN_TEST_NN_KERNEL_LEVEL_H

#include "denoise/qvn_nn_kernels.h"

namespace qvn_test {

class nn_kernel_level {
public:
    explicit nn_kernel_level(int wanted) : in_use(qvn_nn_use_kernels(wanted)) {}
    ~nn_kernel_level() { qvn_nn_use_kernels(qvn_nn_best_kernels()); }
    nn_kernel_level(const nn_kernel_level&) = delete;
    nn_kernel_level& operator=(const nn_kernel_level&) = delete;

    // The level in use (the one wanted, or the widest the CPU runs).
    int level() const { return in_use; }

private:
    int in_use;
};

}  // namespace qvn_test

#endif  // QVN_TEST_NN_KERNEL_LEVEL_H
