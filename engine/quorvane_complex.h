// The engine's complex float: real part, then imaginary part, two 32-bit
// floats (the layout of FFTW's fftwf_complex). Every spectrum is an array of it.
#ifndef QUORVANE_COMPLEX_H
#define QUORVANE_COMPLEX_H

struct Ipp32fc {
    float re;
    float im;
};

#endif  // QUORVANE_COMPLEX_H
