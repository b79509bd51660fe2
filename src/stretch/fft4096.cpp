#include "stretch/fft4096.h"

#include <cassert>
#include <mutex>
#include <new>

#include <fftw3.h>

#include "platform/fftw_planner.h"

namespace fft4096 {
namespace {

struct Plans {
    fftwf_plan forward = nullptr;
    fftwf_plan inverse = nullptr;
};

// Written once under the planner lock, read-only afterwards; the plans live until the process ends.
Plans plans;
bool plans_ready = false;

}  // namespace

void* aligned_alloc_bytes(std::size_t bytes) {
    void* p = fftwf_malloc(bytes);
    if (!p) throw std::bad_alloc();
    return p;
}

void aligned_free(void* p) {
    fftwf_free(p);
}

void prepare() {
    // FFTW's planner shares global state and is not thread-safe; a Stretcher may be built on the
    // worker while another part of the program plans its own transforms.
    std::lock_guard lock(fftw_planner_mutex());
    if (plans_ready) return;
    auto* time = static_cast<float*>(aligned_alloc_bytes(FFT_SIZE * sizeof(float)));
    auto* bins = static_cast<fftwf_complex*>(aligned_alloc_bytes(BINS * sizeof(fftwf_complex)));
    // FFTW_MEASURE took over two seconds here (a pause at the first song load) and gained nothing
    // measurable in the Stretcher, so the plans are estimated.
    plans.forward = fftwf_plan_dft_r2c_1d(int(FFT_SIZE), time, bins, FFTW_ESTIMATE);
    plans.inverse = fftwf_plan_dft_c2r_1d(int(FFT_SIZE), bins, time, FFTW_ESTIMATE);
    fftwf_free(time);
    fftwf_free(bins);
    assert(plans.forward && plans.inverse);
    plans_ready = true;
}

void forward(const float* in, std::complex<float>* out) {
    assert(plans_ready);
    // The new-array interface never writes the input of an out-of-place real-to-complex transform.
    fftwf_execute_dft_r2c(plans.forward, const_cast<float*>(in), reinterpret_cast<fftwf_complex*>(out));
}

void inverse(std::complex<float>* in, float* out) {
    assert(plans_ready);
    fftwf_execute_dft_c2r(plans.inverse, reinterpret_cast<fftwf_complex*>(in), out);
}

}  // namespace fft4096
