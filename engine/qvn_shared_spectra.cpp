#include "engine/qvn_shared_spectra.h"

#include "engine/quorvane_vector_math.h"

qvn_spectra_set::~qvn_spectra_set() {
    for (Ipp32fc** rows : arrays) {
        qvn_free(rows[0]);  // the slab: row 0 starts it (null when never filled)
        delete[] rows;
    }
}

Ipp32fc** qvn_spectra_set::add_array(int rows) {
    arrays.reserve(arrays.size() + 1);  // a failure here leaks nothing
    Ipp32fc** array = new Ipp32fc*[static_cast<size_t>(rows)]();
    arrays.push_back(array);
    return array;
}
