#pragma once
// EchoCanceller: takes what the loudspeakers played (the echo reference, rendered by our own output
// mixer) out of the microphone signal, so the song and the echoed voice do not come back into the
// voice. Runs in the microphone chain before the gate and the noise suppressor, on whole 480-sample
// frames at 48 kHz. Created (with all its allocation) before the input stream starts, then used by
// the microphone thread only.

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

inline constexpr std::size_t CANCELLER_FRAME = 480;  // samples per call, 10 ms at 48 kHz

enum class EchoCancellerKind {
    webrtc,   // WebRTC's audio processing (adaptive filter, delay estimation, echo suppression)
    speex,    // speexdsp's multidelay block frequency-domain filter
    chained,  // speexdsp's filter, then WebRTC's canceller on what is left
};

class EchoCanceller {
  public:
    virtual ~EchoCanceller() = default;
    // Real-time: no allocation, no locks. mic and reference hold CANCELLER_FRAME samples in ±1.0 of
    // the same 10 ms (the reference as the output side rendered it, earlier than its echo by the
    // path's delay); out gets the microphone with the echo removed, lag() samples late. out may be mic.
    virtual void process_frame(const float* mic, const float* reference, float* out) = 0;
    virtual EchoCancellerKind kind() const = 0;
    // Samples (48 kHz) by which the output lags the microphone; the voice clock counts them.
    virtual std::size_t lag() const = 0;
};

// A fresh canceller of the given kind (all allocation happens here); empty if the library refuses.
std::unique_ptr<EchoCanceller> make_echo_canceller(EchoCancellerKind kind);
// The program's canceller: TUNEVOX_ECHO_CANCELLER = "webrtc" or "speex" chooses; otherwise the
// default kind below.
std::unique_ptr<EchoCanceller> make_echo_canceller();
EchoCancellerKind default_echo_canceller();
std::optional<EchoCancellerKind> echo_canceller_from_name(std::string_view name);
const char* echo_canceller_name(EchoCancellerKind kind);
