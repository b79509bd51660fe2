#include "mic/mic_processor.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <random>
#include <vector>

#include "support/alloc_counter.h"
#include "support/signal.h"

namespace {

// A processor with the voice ring's consumer kept by the test. Defaults make the chain transparent:
// microphone on, gate off (−80 dB), low cut off, suppressor bypassed.
struct MicRig {
    explicit MicRig(std::uint32_t rate = 48000, std::size_t ring_capacity = VOICE_RING_SAMPLES,
                    std::shared_ptr<EchoReference> reference = nullptr) {
        shared->mic_on.store(true);
        shared->gate_db.store(-80.0f);
        shared->low_cut.store(false);
        auto [tx, rx] = make_sample_ring<float>(ring_capacity);
        voice = std::move(rx);
        mic = std::make_unique<MicProcessor>(shared, std::move(tx), rate, nullptr, std::move(reference));
    }
    void feed(const std::vector<float>& block) { mic->process(block.data(), block.size()); }
    std::vector<float> drain() {
        std::vector<float> out;
        while (std::optional<float> v = voice.pop()) out.push_back(*v);
        return out;
    }

    std::shared_ptr<EngineShared> shared = make_engine_shared();
    VoiceConsumer voice;
    std::unique_ptr<MicProcessor> mic;
};

std::vector<float> noise(std::size_t n, float amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

std::size_t argmax_abs(const std::vector<float>& v) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < v.size(); ++i)
        if (std::fabs(v[i]) > std::fabs(v[best])) best = i;
    return best;
}

}  // namespace

TEST(MicProcessor, resamples_to_48k_by_linear_interpolation) {
    struct Case {
        std::uint32_t rate;
        std::size_t inputs;
        std::size_t outputs;
    };
    for (Case c : {Case{44100, 22050, 24000}, Case{96000, 48000, 24000}, Case{48000, 24000, 24000}}) {
        SCOPED_TRACE(c.rate);
        MicRig rig(c.rate);
        rig.feed(std::vector<float>(c.inputs, 0.0f));
        // The phase accumulates in double precision; rounding may move the last output across the
        // block boundary.
        EXPECT_NEAR(double(rig.drain().size()), double(c.outputs), 1.0);
    }
}

// At 96 kHz every second input passes: after a first output of the previous sample (0.0), the odd
// inputs follow.
TEST(MicProcessor, at_96k_passes_the_odd_samples) {
    MicRig rig(96000);
    rig.feed(std::vector<float>(4000, 0.0f));  // lets the gate gain settle (0.99^2000 ≈ 2e-9)
    rig.drain();
    std::vector<float> ramp(64);
    for (std::size_t n = 0; n < ramp.size(); ++n) ramp[n] = 0.01f * float(n + 1);
    rig.feed(ramp);
    std::vector<float> out = rig.drain();
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(out[0], 0.0f);
    // The settled gate gain stalls a few ulps below 1.
    for (std::size_t k = 1; k < out.size(); ++k) EXPECT_NEAR(out[k], ramp[2 * k - 1], 1e-5f) << k;
}

TEST(MicProcessor, low_cut_is_a_100_hz_high_pass) {
    struct Case {
        double freq_hz;
        double gain;  // |H| of the second-order high-pass, Q 0.707
        double tolerance;
    };
    for (Case c : {Case{20.0, 0.04, 0.005}, Case{100.0, 0.707, 0.01}, Case{1000.0, 1.0, 0.01}}) {
        SCOPED_TRACE(c.freq_hz);
        MicRig rig;
        rig.shared->low_cut.store(true);
        rig.feed(test_support::sine(c.freq_hz, 48000, 48000, 0.5f));
        std::vector<float> out = rig.drain();
        // Last half second: the filter and the gate gain have settled.
        double level = test_support::rms(out.data() + 24000, 24000) / (0.5 / std::sqrt(2.0));
        EXPECT_NEAR(level, c.gain, c.tolerance);
    }
}

// Amounts up to 0.001 bypass the suppressor; above, the voice comes in 480-sample bursts, with dry
// and wet lined up one frame later in the stream (in time a sample also waits for its frame to
// fill: up to 960 samples in all); amounts above 1 act as 1.
TEST(MicProcessor, denoise_amount_selects_bypass_or_suppressor) {
    struct Case {
        float denoise;
        std::size_t delay;
    };
    for (Case c : {Case{0.0005f, 0}, Case{0.002f, 480}, Case{1.0f, 480}}) {
        SCOPED_TRACE(c.denoise);
        MicRig rig;
        rig.shared->denoise.store(c.denoise);
        std::vector<float> block(100, 0.0f);
        rig.feed(block);
        EXPECT_EQ(rig.drain().size(), c.delay ? 0u : 100u);

        MicRig rig2;
        rig2.shared->denoise.store(c.denoise);
        std::vector<float> input = noise(9600, 0.001f, 7);
        input[4000] = 0.5f;
        rig2.feed(input);
        std::vector<float> out = rig2.drain();
        EXPECT_EQ(out.size(), 9600u);  // 20 whole frames
        // One more sample of delay comes from the resampler at 48 kHz.
        EXPECT_EQ(argmax_abs(out), 4000u + 1u + c.delay);
    }

    MicRig full, over;
    full.shared->denoise.store(1.0f);
    over.shared->denoise.store(1.5f);
    std::vector<float> input = noise(4800, 0.2f, 3);
    full.feed(input);
    over.feed(input);
    EXPECT_EQ(full.drain(), over.drain());
}

TEST(MicProcessor, gate_at_minus_80_is_always_open) {
    struct Case {
        float gate_db;
        bool open;
    };
    for (Case c : {Case{-80.0f, true}, Case{-79.5f, true}, Case{-79.0f, false}}) {
        SCOPED_TRACE(c.gate_db);
        MicRig rig;
        rig.shared->gate_db.store(c.gate_db);
        // −120 dB, far below any threshold the gate control offers.
        rig.feed(std::vector<float>(2000, 1e-6f));
        std::vector<float> out = rig.drain();
        EXPECT_EQ(rig.shared->gate_open.load(), c.open);
        if (c.open) {
            // Gain climbs by 1 % of its distance to 1 per sample: 1 − 0.99^(n+1) at output n.
            EXPECT_NEAR(out[99] / 1e-6f, 1.0 - std::pow(0.99, 100), 1e-3);
            EXPECT_NEAR(out[1999] / 1e-6f, 1.0, 1e-3);
        } else {
            for (float v : out) ASSERT_EQ(v, 0.0f);
        }
    }
}

TEST(MicProcessor, microphone_off_sends_zeros_while_the_meters_move) {
    MicRig rig;
    rig.shared->mic_on.store(false);
    rig.shared->gate_db.store(-55.0f);
    rig.feed(test_support::sine(440.0, 48000, 4800, 0.5f));
    std::vector<float> out = rig.drain();
    ASSERT_EQ(out.size(), 4800u);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    // A sampled 440 Hz sine peaks within 0.1 dB of its amplitude (−6.02 dB).
    EXPECT_NEAR(rig.shared->mic_level_db.load(), -6.02f, 0.1f);
    EXPECT_TRUE(rig.shared->gate_open.load());
}

TEST(MicProcessor, silence_reads_minus_100_db_after_one_meter_period) {
    MicRig rig;
    rig.shared->mic_level_db.store(0.0f);
    rig.feed(std::vector<float>(1599, 0.0f));
    EXPECT_EQ(rig.shared->mic_level_db.load(), 0.0f);
    rig.feed(std::vector<float>(1, 0.0f));
    EXPECT_FLOAT_EQ(rig.shared->mic_level_db.load(), -100.0f);
}

TEST(MicProcessor, full_voice_ring_drops_new_samples_and_keeps_old_ones) {
    std::vector<float> input = noise(300, 0.3f, 11);
    MicRig reference;
    reference.feed(input);
    std::vector<float> all = reference.drain();

    MicRig small(48000, 100);
    small.feed(input);
    std::vector<float> kept = small.drain();
    ASSERT_EQ(kept.size(), 100u);
    EXPECT_EQ(kept, std::vector<float>(all.begin(), all.begin() + 100));
}

TEST(MicProcessor, echo_canceller_runs_in_frames_only_with_a_reference_and_the_switch_on) {
    // What the loudspeakers play is handed over as the output mixer does; the microphone hears it
    // 25 ms later at half the level. Lag of the voice: none in bypass, one frame of collection
    // with the canceller.
    struct Case {
        const char* name;
        bool reference;
        bool echo_cancel;
        std::size_t first_block_out;  // samples out after a first block of 100
        bool cancels;
    } cases[] = {
        {"no reference", false, true, 100, false},
        {"reference, switched off", true, false, 100, false},
        {"reference, switched on", true, true, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reference = make_echo_reference();
        MicRig rig(48000, VOICE_RING_SAMPLES, c.reference ? reference : nullptr);
        rig.shared->echo_cancel.store(c.echo_cancel);
        rig.feed(std::vector<float>(100, 0.0f));
        EXPECT_EQ(rig.drain().size(), c.first_block_out);

        EchoReferenceWriter writer(reference, 48000);
        const std::vector<float> played = noise(6 * 48000, 0.3f, 11);
        const std::size_t lag = 1200;
        std::vector<float> out;
        const std::uint64_t t0 = 1'000'000;
        for (std::size_t k = 0; k + 1 < played.size() / 480; ++k) {
            writer.begin_buffer(t0 + k * 10'000);
            for (std::size_t i = 0; i < 480; ++i) writer.push(played[k * 480 + i]);
            writer.end_buffer();
            std::vector<float> heard(480);
            for (std::size_t i = 0; i < 480; ++i) {
                const std::size_t n = k * 480 + i;
                heard[i] = n >= lag ? 0.5f * played[n - lag] : 0.0f;
            }
            rig.mic->process(heard.data(), heard.size(), t0 + k * 10'000 + 5000);
            for (float v : rig.drain()) out.push_back(v);
        }
        // The last second against the echo's own level (0.5 × 0.3 / √3 RMS).
        double e = 0.0;
        for (std::size_t i = out.size() - 48000; i < out.size(); ++i) e += double(out[i]) * out[i];
        const double level_db = 10.0 * std::log10(e / 48000.0 / (0.15 * 0.15 / 3.0));
        if (c.cancels)
            EXPECT_LT(level_db, -15.0);
        else
            EXPECT_NEAR(level_db, 0.0, 0.5);
    }
}

TEST(MicProcessor, process_allocates_nothing) {
    for (float denoise : {0.0f, 0.5f}) {
        SCOPED_TRACE(denoise);
        MicRig rig(44100, VOICE_RING_SAMPLES, make_echo_reference());
        rig.shared->denoise.store(denoise);
        rig.shared->low_cut.store(true);
        std::vector<float> block = noise(441, 0.3f, 5);
        rig.feed(block);
        std::size_t allocations = 0;
        for (int i = 0; i < 50; ++i) {
            test_support::AllocationScope scope;
            rig.mic->process(block.data(), block.size());
            allocations += scope.count();
            rig.voice.discard(VOICE_RING_SAMPLES);
        }
        EXPECT_EQ(allocations, 0u);
    }
}

TEST(MicProcessor, voice_clock_counts_what_is_still_inside_the_chain) {
    // The recorder places the voice by this clock; every sample the chain still holds (the frame
    // being collected, the canceller's and the suppressor's own lag) must be counted.
    const std::size_t webrtc_lag = make_echo_canceller(EchoCancellerKind::webrtc)->lag();
    struct Case {
        const char* name;
        bool reference;
        float denoise;
        std::size_t fed;
        std::size_t inside;  // expected index of the newest input sample
    } cases[] = {
        {"bypass", false, 0.0f, 700, 700 + 1},
        {"suppressor", false, 1.0f, 700, 480 + 1 + 220 + 480},
        {"canceller", true, 0.0f, 700, 480 + 1 + 220 + webrtc_lag},
        {"canceller and suppressor", true, 1.0f, 700, 480 + 1 + 220 + webrtc_lag + 480},
    };
    setenv("TUNEVOX_ECHO_CANCELLER", "webrtc", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicRig rig(48000, VOICE_RING_SAMPLES, c.reference ? make_echo_reference() : nullptr);
        rig.shared->denoise.store(c.denoise);
        rig.shared->echo_cancel.store(c.reference);
        rig.feed(std::vector<float>(c.fed, 0.0f));
        rig.mic->publish_clock(1234);
        const std::uint64_t clock = rig.shared->voice_clock.load();
        EXPECT_EQ(voice_timing::time_of(clock), 1234u);
        EXPECT_EQ(voice_timing::index_of(clock), c.inside);
    }
    unsetenv("TUNEVOX_ECHO_CANCELLER");
}
