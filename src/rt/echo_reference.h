#pragma once
// The echo reference: what the output mixer sent to the device, handed to the microphone side so
// the echo canceller can take it out of the microphone signal. One mono 48 kHz SampleRing plus the
// output side's clock. The writer lives in the output callback, the reader in the microphone
// chain; with two device callbacks they run on two threads, with one duplex callback on the same
// thread (microphone first, then the mixer) — the timing below works for both.
//
// Timing: after each buffer the writer publishes (steady-clock time of the buffer's callback,
// reference index of the buffer's first sample). A reference sample n is thus taken as rendered at
// t_pub + (n − n_pub) / 48000. The reader knows the time its microphone frame arrived and looks up
// the reference rendered then. That reference is always newer than the echo in the frame: it is
// played only after the output latency, and the frame was captured the input latency before it
// arrived. What lies between (both latencies, 5–80 ms, and the room's own delay) is the
// canceller's to estimate. With one duplex callback (microphone first) the newest reference is
// the previous buffer's; the lookup then takes the newest there is.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "rt/audio_rings.h"
#include "rt/engine_shared.h"
#include "rt/sample_ring.h"

inline constexpr std::size_t ECHO_REFERENCE_SAMPLES = 48000;  // one second at VOICE_RATE
inline constexpr std::size_t REFERENCE_HISTORY = 16384;       // reader's history, power of two (341 ms)

struct EchoReference {
    EchoReference() : ring(std::make_shared<SampleRing<float>>(ECHO_REFERENCE_SAMPLES)) {}
    std::shared_ptr<SampleRing<float>> ring;
    // voice_timing::pack(callback time in µs, reference index of the buffer's first sample); 0 until
    // the first buffer.
    std::atomic<std::uint64_t> clock{0};
};

inline std::shared_ptr<EchoReference> make_echo_reference() {
    return std::make_shared<EchoReference>();
}

// Output side: downmixes nothing itself (the mixer hands one mono sample per device frame),
// resamples linearly to 48 kHz and stamps every buffer.
class EchoReferenceWriter {
  public:
    EchoReferenceWriter() = default;
    EchoReferenceWriter(std::shared_ptr<EchoReference> reference, std::uint32_t device_rate)
        : shared(std::move(reference)), ring(shared->ring), step(double(device_rate) / double(VOICE_RATE)) {}

    explicit operator bool() const { return bool(shared); }

    // Real-time: no allocation, no locks. Output thread, before the buffer's first sample.
    void begin_buffer(std::uint64_t now_us) {
        buffer_time = now_us;
        buffer_index = written;
    }
    // Real-time: no allocation, no locks. One mono sample at the device rate, as sent.
    void push(float x) {
        // Emits the 48 kHz samples that fall between the previous device sample and this one.
        while (phase < 1.0) {
            const float y = prev + float(phase) * (x - prev);
            // A full ring (no reader yet) drops; the index counts only what the reader will see.
            if (!ring.push(y)) ++written;
            phase += step;
        }
        phase -= 1.0;
        prev = x;
    }
    // Real-time: no allocation, no locks. After the buffer's last sample.
    void end_buffer() {
        shared->clock.store(voice_timing::pack(buffer_time, buffer_index), std::memory_order_release);
    }

  private:
    std::shared_ptr<EchoReference> shared;
    RingProducer<float> ring;
    double step = 1.0;  // device samples per 48 kHz sample; 0 (no rate) emits nothing
    double phase = 0.0;
    float prev = 0.0f;
    std::uint64_t written = 0;  // 48 kHz samples pushed so far
    std::uint64_t buffer_time = 0;
    std::uint64_t buffer_index = 0;
};

// Microphone side: keeps the recent reference and hands out, for each microphone frame, the
// reference frame that was rendered when the microphone frame arrived. The offset
// between the two streams is held steady (the canceller wants a fixed echo path); it follows slow
// clock drift by single steps and jumps at once when the streams move apart by more than
// RELOCK_SAMPLES (a device or server change, an xrun).
class EchoReferenceReader {
  public:
    static constexpr std::int64_t RELOCK_SAMPLES = 240;  // 5 ms
    static constexpr std::int64_t DRIFT_STEP = 48;       // 1 ms of long-averaged error moves the offset

    EchoReferenceReader() = default;
    explicit EchoReferenceReader(std::shared_ptr<EchoReference> reference)
        : shared(std::move(reference)), ring(shared->ring) {}

    explicit operator bool() const { return bool(shared); }

    // Real-time: no allocation, no locks. Microphone thread. Fills out[0 … n) with the reference
    // that matches the microphone frame whose last sample is mic_index (48 kHz, counted by the
    // caller) and was captured at end_us. Returns false (and zeros) while no reference exists yet.
    bool frame(std::uint64_t mic_index, std::uint64_t end_us, float* out, std::size_t n) {
        while (std::optional<float> y = ring.pop()) {
            history[std::size_t(have) & (REFERENCE_HISTORY - 1)] = *y;
            ++have;
        }
        const std::uint64_t clock = shared->clock.load(std::memory_order_acquire);
        if (clock == 0 || have < std::int64_t(n)) {
            for (std::size_t i = 0; i < n; ++i) out[i] = 0.0f;
            return false;
        }
        namespace vt = voice_timing;
        const std::int64_t since_us = vt::wrapped_difference(end_us, vt::time_of(clock), vt::TIME_BITS);
        // The published index is the low INDEX_BITS of the writer's count; rebuild it near `have`.
        const std::int64_t base =
            have - vt::wrapped_difference(std::uint64_t(have), vt::index_of(clock), vt::INDEX_BITS);
        const std::int64_t target_end = base + since_us * std::int64_t(VOICE_RATE) / 1000000;
        const std::int64_t target = target_end - std::int64_t(mic_index);
        // Callback times jitter by a few milliseconds; only a move that lasts (the averaged error
        // passes RELOCK_SAMPLES within a few frames) sets the offset afresh, and slow drift moves it
        // in small steps once the long average has gathered DRIFT_STEP.
        if (!locked) {
            lock(target);
        } else {
            const double error = double(target - offset);
            jump += (error - jump) * 0.05;
            drift += (error - drift) * 0.002;
            if (std::fabs(jump) > double(RELOCK_SAMPLES)) {
                lock(target);
            } else if (std::fabs(drift) >= double(DRIFT_STEP)) {
                const std::int64_t move = std::llround(drift);
                offset += move;
                drift -= double(move);
                jump -= double(move);
            }
        }
        // The frame's last reference sample, kept inside what has arrived and what is still kept.
        std::int64_t end = std::int64_t(mic_index) + offset;
        if (end > have - 1) end = have - 1;
        if (end < have - std::int64_t(REFERENCE_HISTORY)) end = have - std::int64_t(REFERENCE_HISTORY);
        const std::int64_t first = end - std::int64_t(n) + 1;
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t k = first + std::int64_t(i);
            out[i] = k < 0 ? 0.0f : history[std::size_t(k) & (REFERENCE_HISTORY - 1)];
        }
        return true;
    }

    // Times the offset was set afresh (the first lock included); for tests and benchmarks.
    std::uint32_t relock_count() const { return relocks; }
    std::int64_t current_offset() const { return offset; }

  private:
    void lock(std::int64_t target) {
        offset = target;
        jump = 0.0;
        drift = 0.0;
        locked = true;
        ++relocks;
    }

    std::shared_ptr<EchoReference> shared;
    RingConsumer<float> ring;
    std::array<float, REFERENCE_HISTORY> history{};
    std::int64_t have = 0;  // reference samples taken from the ring so far
    std::int64_t offset = 0;
    double jump = 0.0;   // error averaged over about 20 frames
    double drift = 0.0;  // error averaged over about 500 frames
    bool locked = false;
    std::uint32_t relocks = 0;
};
