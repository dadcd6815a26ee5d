/*
 * Defines the plain level's table, each entry its family's reference build, and the array that
 * maps each qvn_cpu_level to its table.
 */
#include "engine/qvn_kernels.h"

#include "effects/qvn_spectral_accumulate.h"

// Entries are positional, in the field order of qvn_kernel_table, so each level's table must list
// a new family at the same place.
const qvn_kernel_table qvn_kernels_plain = {
    qvn_plain::nn_matvec,
    qvn_plain::nn_matvec2,
    qvn_plain::nn_matmul,
    qvn_plain::nn_vecmat,
    qvn_plain::nn_vecmat2,
    qvn_plain::nn_conv3x3,
    qvn_plain::nn_sigmoid,
    qvn_plain::nn_tanh,
    qvn_plain::split_spectra,
    qvn_spectral_accumulate_reference,
    qvn_spectral_accumulate_partitions_reference,
    qvn_plain::scaled_add,
    qvn_plain::scaled_add_group,
    qvn_plain::complex_mac,
    qvn_plain::complex_multiply,
    qvn_plain::real_mac,
    qvn_plain::dot,
    qvn_plain::lagged_correlation,
    qvn_plain::correlation_sums,
};

// Constant initialisation (addresses only): the tables are in place before
// any static initialiser runs.
const qvn_kernel_table* const qvn_kernels_detail::tables[3] = {&qvn_kernels_plain, &qvn_kernels_avx2,
                                                                &qvn_kernels_avx512};
