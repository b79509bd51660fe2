#pragma once
// Real FFT of size 4096 (2049 complex bins, unscaled both ways) on FFTW single precision. The two
// plans are made once per process, under a lock, by the first Stretcher constructor that needs them;
// executing them is thread-safe and takes no lock, so process() may use them on any thread.

#include <complex>
#include <cstddef>
#include <memory>

namespace fft4096 {

inline constexpr std::size_t FFT_SIZE = 4096;
inline constexpr std::size_t BINS = FFT_SIZE / 2 + 1;

// Memory aligned the way the plans were made for; every array handed to forward or inverse must
// come from here.
void* aligned_alloc_bytes(std::size_t bytes);
void aligned_free(void* p);

struct AlignedFree {
    void operator()(void* p) const { aligned_free(p); }
};
template <typename T>
using AlignedArray = std::unique_ptr<T[], AlignedFree>;

// count zero-filled elements of a trivial type.
template <typename T>
AlignedArray<T> make_aligned(std::size_t count) {
    auto* p = static_cast<T*>(aligned_alloc_bytes(count * sizeof(T)));
    for (std::size_t i = 0; i < count; ++i) p[i] = T{};
    return AlignedArray<T>(p);
}

// Builds the process-wide plans if they do not exist yet. Takes a lock: call from constructors,
// never from real-time code.
void prepare();

// X[k] = sum x[n] e^(-2 pi i k n / 4096): 4096 samples in, 2049 bins out. prepare() must have run.
// Real-time: no allocation, no locks.
void forward(const float* in, std::complex<float>* out);
// The matching inverse without scaling (inverse(forward(x)) = 4096 x). Destroys in; bins 0 and
// 2048 must have a zero imaginary part. prepare() must have run.
// Real-time: no allocation, no locks.
void inverse(std::complex<float>* in, float* out);

}  // namespace fft4096
