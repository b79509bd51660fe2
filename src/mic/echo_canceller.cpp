// The echo cancellers the program can run: WebRTC's audio processing (its desktop echo canceller
// with the extended filter and the delay-agnostic mode, which finds the echo path's delay on its
// own, plus its residual echo suppression), speexdsp's frequency-domain adaptive filter with a tail
// long enough to cover the path's delay, and the two in a row. All run at 48 kHz on 10 ms frames;
// WebRTC's holds the voice back by about 8 ms, speexdsp's by nothing.

#include "mic/echo_canceller.h"

#include <speex/speex_echo.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/env_settings.h"

namespace {

constexpr int SAMPLE_RATE = 48000;
// speexdsp's filter must reach over everything between the reference and the end of the room's
// response: up to 80 ms of device and server latency, the room's own delay and its reverberation.
// 200 ms at 48 kHz.
constexpr int SPEEX_TAIL = 9600;
constexpr std::size_t WEBRTC_LAG = 382;

class WebRtcCanceller final : public EchoCanceller {
  public:
    WebRtcCanceller() {
        webrtc::Config config;
        config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
        config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
        apm_.reset(webrtc::AudioProcessing::Create(config));
        if (!apm_) return;
        const webrtc::StreamConfig mono(SAMPLE_RATE, 1);
        webrtc::ProcessingConfig processing = {{mono, mono, mono, mono}};
        if (apm_->Initialize(processing) != 0) {
            apm_.reset();
            return;
        }
        apm_->high_pass_filter()->Enable(false);
        apm_->noise_suppression()->Enable(false);
        apm_->gain_control()->Enable(false);
        apm_->echo_cancellation()->enable_drift_compensation(false);
        apm_->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
        apm_->echo_cancellation()->Enable(true);
        // The first frames set up the library's internal buffers; run them here, not on the stream.
        float silence[CANCELLER_FRAME] = {};
        for (int i = 0; i < 4; ++i) process_frame(silence, silence, silence);
    }
    explicit operator bool() const { return bool(apm_); }

    void process_frame(const float* mic, const float* reference, float* out) override {
        // Real-time: no allocation, no locks.
        const webrtc::StreamConfig mono(SAMPLE_RATE, 1);
        // A NaN would stay in the adaptive filter for good; it becomes silence here.
        for (std::size_t i = 0; i < CANCELLER_FRAME; ++i)
            far_[i] = reference[i] == reference[i] ? reference[i] : 0.0f;
        const float* far_in[1] = {far_};
        float* far_out[1] = {far_};
        apm_->ProcessReverseStream(far_in, mono, mono, far_out);
        for (std::size_t i = 0; i < CANCELLER_FRAME; ++i) near_[i] = mic[i] == mic[i] ? mic[i] : 0.0f;
        // The reference is the one rendered when the microphone frame arrived; the delay from there
        // (device and server latency, the room) the canceller finds itself.
        apm_->set_stream_delay_ms(0);
        const float* near_in[1] = {near_};
        float* near_out[1] = {out};
        apm_->ProcessStream(near_in, mono, mono, near_out);
    }
    EchoCancellerKind kind() const override { return EchoCancellerKind::webrtc; }
    // Measured (the canceller's test checks it): the band split and the suppressor's overlapping
    // blocks hold the near end back by about 8 ms.
    std::size_t lag() const override { return WEBRTC_LAG; }

  private:
    std::unique_ptr<webrtc::AudioProcessing> apm_;
    float far_[CANCELLER_FRAME] = {};
    float near_[CANCELLER_FRAME] = {};
};

class SpeexCanceller final : public EchoCanceller {
  public:
    SpeexCanceller() : state_(speex_echo_state_init(int(CANCELLER_FRAME), SPEEX_TAIL)) {
        if (!state_) return;
        int rate = SAMPLE_RATE;
        speex_echo_ctl(state_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    }
    ~SpeexCanceller() override {
        if (state_) speex_echo_state_destroy(state_);
    }
    SpeexCanceller(const SpeexCanceller&) = delete;
    SpeexCanceller& operator=(const SpeexCanceller&) = delete;
    explicit operator bool() const { return state_ != nullptr; }

    void process_frame(const float* mic, const float* reference, float* out) override {
        // Real-time: no allocation, no locks.
        to_pcm(mic, near_);
        to_pcm(reference, far_);
        speex_echo_cancellation(state_, near_, far_, clean_);
        for (std::size_t i = 0; i < CANCELLER_FRAME; ++i) out[i] = float(clean_[i]) * (1.0f / 32768.0f);
    }
    EchoCancellerKind kind() const override { return EchoCancellerKind::speex; }
    std::size_t lag() const override { return 0; }

  private:
    static void to_pcm(const float* in, spx_int16_t* pcm) {
        for (std::size_t i = 0; i < CANCELLER_FRAME; ++i) {
            const float v = in[i] * 32768.0f;
            // NaN becomes 0; everything else is rounded and clamped to the 16-bit range.
            pcm[i] = v == v ? spx_int16_t(std::clamp(std::nearbyint(v), -32768.0f, 32767.0f)) : 0;
        }
    }

    SpeexEchoState* state_;
    spx_int16_t near_[CANCELLER_FRAME] = {};
    spx_int16_t far_[CANCELLER_FRAME] = {};
    spx_int16_t clean_[CANCELLER_FRAME] = {};
};

// speexdsp's linear filter first (it takes the echo out without touching the voice, once it has
// converged), then WebRTC's on what is left (it covers the first seconds and the residue with less
// suppression, since less echo reaches it).
class ChainedCanceller final : public EchoCanceller {
  public:
    explicit operator bool() const { return bool(linear_) && bool(webrtc_); }
    void process_frame(const float* mic, const float* reference, float* out) override {
        // Real-time: no allocation, no locks.
        linear_.process_frame(mic, reference, between_);
        webrtc_.process_frame(between_, reference, out);
    }
    EchoCancellerKind kind() const override { return EchoCancellerKind::chained; }
    std::size_t lag() const override { return webrtc_.lag(); }

  private:
    SpeexCanceller linear_;
    WebRtcCanceller webrtc_;
    float between_[CANCELLER_FRAME] = {};
};

}  // namespace

std::unique_ptr<EchoCanceller> make_echo_canceller(EchoCancellerKind kind) {
    if (kind == EchoCancellerKind::chained) {
        auto canceller = std::make_unique<ChainedCanceller>();
        if (*canceller) return canceller;
        return nullptr;
    }
    if (kind == EchoCancellerKind::webrtc) {
        auto canceller = std::make_unique<WebRtcCanceller>();
        if (*canceller) return canceller;
    } else {
        auto canceller = std::make_unique<SpeexCanceller>();
        if (*canceller) return canceller;
    }
    return nullptr;
}

EchoCancellerKind default_echo_canceller() {
    // Chosen by bench/echo_bench and the whole-program test. WebRTC's canceller finds the path's
    // delay on its own, converges in a fraction of a second and takes the song out of the real
    // program's microphone by over 40 dB; speexdsp's filter, which leaves the voice untouched, does
    // not reach over the real path's delay (3 dB there) and needs five seconds in the simulated
    // room. WebRTC's price is its residual suppression: while the song plays it takes 3–5 dB off the
    // singer's voice. TUNEVOX_ECHO_CANCELLER=speex or chained chooses another.
    return EchoCancellerKind::webrtc;
}

std::optional<EchoCancellerKind> echo_canceller_from_name(std::string_view name) {
    if (name == "webrtc") return EchoCancellerKind::webrtc;
    if (name == "speex") return EchoCancellerKind::speex;
    if (name == "chained") return EchoCancellerKind::chained;
    return std::nullopt;
}

const char* echo_canceller_name(EchoCancellerKind kind) {
    switch (kind) {
        case EchoCancellerKind::webrtc:
            return "webrtc";
        case EchoCancellerKind::speex:
            return "speex";
        case EchoCancellerKind::chained:
            return "chained";
    }
    return "webrtc";
}

std::unique_ptr<EchoCanceller> make_echo_canceller() {
    EchoCancellerKind kind = default_echo_canceller();
    if (auto named = env_setting("TUNEVOX_ECHO_CANCELLER"))
        if (auto chosen = echo_canceller_from_name(*named)) kind = *chosen;
    if (auto canceller = make_echo_canceller(kind)) return canceller;
    // Should the chosen library refuse, the other one stands in.
    return make_echo_canceller(kind == EchoCancellerKind::webrtc ? EchoCancellerKind::speex
                                                                 : EchoCancellerKind::webrtc);
}
