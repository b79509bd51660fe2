#pragma once
// EngineShared: the one record through which the UI thread and the audio threads exchange
// settings, meters and transport flags without locks. Every field is an independent atomic cell;
// loads and stores are relaxed. It lives for the whole run and survives engine restarts.

#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>

// A 32-bit float kept by its bit pattern in a 32-bit atomic, so no reader ever sees a torn value.
class AtomicF32 {
  public:
    explicit AtomicF32(float v) : bits_(std::bit_cast<std::uint32_t>(v)) {}
    // Any thread.
    float load() const { return std::bit_cast<float>(bits_.load(std::memory_order_relaxed)); }
    // Any thread.
    void store(float v) { bits_.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed); }

  private:
    std::atomic<std::uint32_t> bits_;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

class AtomicFlag {
  public:
    explicit AtomicFlag(bool v) : value_(v) {}
    bool load() const { return value_.load(std::memory_order_relaxed); }
    void store(bool v) { value_.store(v, std::memory_order_relaxed); }
    // Atomically replaces the value and returns the old one.
    bool exchange(bool v) { return value_.exchange(v, std::memory_order_relaxed); }

  private:
    std::atomic<bool> value_;
};
static_assert(std::atomic<bool>::is_always_lock_free);

class AtomicU32 {
  public:
    explicit AtomicU32(std::uint32_t v) : value_(v) {}
    std::uint32_t load() const { return value_.load(std::memory_order_relaxed); }
    void store(std::uint32_t v) { value_.store(v, std::memory_order_relaxed); }
    // Adds one (wrapping) and returns the value before. Release: what this thread wrote before
    // (the frames it pushed into a ring) is visible to a thread that sees the new value through
    // load_acquire.
    std::uint32_t fetch_increment() { return value_.fetch_add(1, std::memory_order_acq_rel); }
    std::uint32_t load_acquire() const { return value_.load(std::memory_order_acquire); }

  private:
    std::atomic<std::uint32_t> value_;
};

class PitchTap;

struct EngineShared {
    AtomicF32 speed{1.0f};               // factor, 0.5..1.5 ("속도")
    AtomicF32 tempo{1.0f};               // factor, 0.5..1.5 ("템포")
    AtomicF32 key{0.0f};                 // semitones, -12..12 ("키")
    AtomicF32 vocal_reduction{0.0f};     // share of the centred voice taken out, 0..1 ("목소리 줄이기")
    AtomicF32 bgm_volume{0.8f};          // linear gain, 0..1.5 ("브금")
    AtomicF32 voice_volume{1.0f};        // linear gain, 0..3 ("목소리")
    AtomicF32 echo_level{0.3f};          // linear gain, 0..1 ("에코")
    AtomicF32 echo_interval_ms{180.0f};  // milliseconds, 40..500 ("에코 간격")
    AtomicF32 echo_repeat{0.35f};        // feedback, 0..0.85 ("에코 반복")
    AtomicF32 denoise{0.0f};             // wet amount, 0..1 ("AI 소음제거")
    AtomicF32 gate_db{-55.0f};           // dBFS, -80..-20 ("게이트")
    AtomicF32 position_s{0.0f};          // seconds of the track
    AtomicF32 mic_level_db{-100.0f};     // dBFS, recent peak of the voice
    AtomicU32 flush_request{0};          // worker increments before every Load or Seek
    AtomicU32 flush_ack{0};              // mixer copies flush_request after emptying the music ring
    AtomicFlag mic_on{false};
    AtomicFlag low_cut{true};
    AtomicFlag echo_cancel{false};  // "반주 울림 제거": take our own output out of the microphone
    AtomicFlag playing{false};
    AtomicFlag ended{false};
    AtomicFlag gate_open{false};

    // Worker thread: increments flush_request and returns the value it had before.
    std::uint32_t increment_flush_request() { return flush_request.fetch_increment(); }
    // UI thread, once per frame: replaces ended with false and returns the old value.
    bool take_ended() { return ended.exchange(false); }

    // Recorder: the voice's clock (see voice_timing below). Written by the input callback after each
    // block, read by the output mixer; 0 until the first block.
    std::atomic<std::uint64_t> voice_clock{0};

    // The processed voice for the pitch detector (rt/pitch_tap.h); made with the record, never
    // replaced.
    const std::shared_ptr<PitchTap> pitch_tap = make_pitch_tap();

  private:
    static std::shared_ptr<PitchTap> make_pitch_tap();
};

// The voice's clock, published by the input callback after each block and read by the mixer: the
// steady clock in microseconds (40 bits, wrapping) and the voice stream position (24 bits, wrapping)
// of the newest input sample, counted in samples pushed into the voice ring.
namespace voice_timing {
inline constexpr std::uint64_t TIME_BITS = 40, INDEX_BITS = 24;
inline constexpr std::uint64_t INDEX_MASK = (std::uint64_t(1) << INDEX_BITS) - 1;
inline constexpr std::uint64_t TIME_MASK = (std::uint64_t(1) << TIME_BITS) - 1;

// Real-time: no allocation, no locks (the steady clock is a vDSO call on Linux).
inline std::uint64_t now_us() {
    return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
}
inline std::uint64_t pack(std::uint64_t time_us, std::uint64_t index) {
    return ((time_us & TIME_MASK) << INDEX_BITS) | (index & INDEX_MASK);
}
inline std::uint64_t time_of(std::uint64_t packed) {
    return packed >> INDEX_BITS;
}
inline std::uint64_t index_of(std::uint64_t packed) {
    return packed & INDEX_MASK;
}
// a − b for two wrapped values of `bits` bits, as a signed number.
inline std::int64_t wrapped_difference(std::uint64_t a, std::uint64_t b, std::uint64_t bits) {
    const std::uint64_t mask = (std::uint64_t(1) << bits) - 1;
    const std::uint64_t d = (a - b) & mask;
    return d >= (std::uint64_t(1) << (bits - 1)) ? std::int64_t(d) - std::int64_t(mask + 1) : std::int64_t(d);
}
}  // namespace voice_timing

inline std::shared_ptr<EngineShared> make_engine_shared() {
    return std::make_shared<EngineShared>();
}
