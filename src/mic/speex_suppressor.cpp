// The noise suppressor on speexdsp's preprocessor: spectral noise reduction only (no gain control,
// no voice detection, no dereverberation), on 16-bit samples. Its weighted overlap-add works on a
// window of two frames and hands back the earlier half, so its output already lags the input by
// exactly one frame; no extra delay is added here.

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mic/neural_suppressor.h"
#include "mic/noise_suppressor.h"
#include "platform/env_settings.h"

namespace {

constexpr int SAMPLE_RATE = 48000;

class SpeexSuppressor final : public NoiseSuppressor {
  public:
    SpeexSuppressor() : state_(speex_preprocess_state_init(int(SUPPRESSOR_FRAME), SAMPLE_RATE)) {
        if (!state_) return;
        int on = 1, off = 0;
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DENOISE, &on);
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_AGC, &off);
        speex_preprocess_ctl(state_, SPEEX_PREPROCESS_SET_DEREVERB, &off);
        // Voice detection is off from creation; setting it, even to off, prints a warning.
    }
    ~SpeexSuppressor() override {
        if (state_) speex_preprocess_state_destroy(state_);
    }
    SpeexSuppressor(const SpeexSuppressor&) = delete;
    SpeexSuppressor& operator=(const SpeexSuppressor&) = delete;

    void process_frame(const float* in, float* out) override {
        // Real-time: no allocation, no locks.
        for (std::size_t i = 0; i < SUPPRESSOR_FRAME; ++i) {
            float v = in[i];
            // NaN becomes 0; everything else is rounded and clamped to the 16-bit range.
            v = v == v ? std::clamp(std::nearbyint(v), -32768.0f, 32767.0f) : 0.0f;
            pcm_[i] = std::int16_t(v);
        }
        if (state_) {
            speex_preprocess_run(state_, pcm_);
            for (std::size_t i = 0; i < SUPPRESSOR_FRAME; ++i) out[i] = float(pcm_[i]);
        } else {
            // Without a preprocessor (it could not be created) the frame passes, still one frame late.
            for (std::size_t i = 0; i < SUPPRESSOR_FRAME; ++i) out[i] = previous_[i];
            for (std::size_t i = 0; i < SUPPRESSOR_FRAME; ++i) previous_[i] = float(pcm_[i]);
        }
    }

  private:
    SpeexPreprocessState* state_;
    spx_int16_t pcm_[SUPPRESSOR_FRAME] = {};  // the frame in 16-bit, processed in place
    float previous_[SUPPRESSOR_FRAME] = {};   // fallback delay line, used only without state_
};

}  // namespace

std::unique_ptr<NoiseSuppressor> make_speex_suppressor() { return std::make_unique<SpeexSuppressor>(); }

std::unique_ptr<NoiseSuppressor> make_noise_suppressor() {
    // Our network is the default since it beat speexdsp on every row of the held-out comparison in
    // tools/denoise/README.md; TUNEVOX_SUPPRESSOR=speex selects speexdsp, which also stands in should
    // the embedded weights ever fail to load.
    if (env_setting("TUNEVOX_SUPPRESSOR") != "speex")
        if (auto neural = make_neural_suppressor()) return neural;
    return make_speex_suppressor();
}
