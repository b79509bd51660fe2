// A take recorded on the duplex node of a PipeWire session of the test's own lines the voice up with
// the music as the singer heard it: the probe answers every click it hears from the speaker at once
// (the same sample of the graph clock) into the microphone, so in the take each answer must sit on
// its click, within 5 ms, with the latency the node reports from the graph.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "decode/decode_file.h"
#include "engine/engine.h"
#include "platform/pipewire_audio.h"
#include "record/recording.h"
#include "support/pipewire_sandbox.h"

namespace {

namespace fs = std::filesystem;
using test_support::GraphProbe;
using test_support::PipewireSandbox;

constexpr std::uint32_t RATE = 48000;
constexpr std::size_t CLICK_EVERY = RATE / 2;
constexpr std::size_t CLICK_SAMPLES = 384;

// Four seconds of 1 kHz bursts, one every half second.
std::shared_ptr<DecodedTrack> clicks() {
    auto track = std::make_shared<DecodedTrack>();
    track->sample_rate = RATE;
    for (std::size_t i = 0; i < 4 * RATE; ++i) {
        const std::size_t k = i % CLICK_EVERY;
        const float x =
            k < CLICK_SAMPLES ? 0.6f * float(std::sin(2.0 * M_PI * 1000.0 * double(k) / RATE)) : 0.0f;
        track->left.push_back(x);
        track->right.push_back(x);
    }
    return track;
}

// Frames where |x| first exceeds the probe's threshold after 50 ms below it.
std::vector<std::size_t> onsets(const std::vector<float>& x) {
    std::vector<std::size_t> found;
    std::size_t quiet = 2400;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const bool loud = std::fabs(x[i]) > GraphProbe::DETECT;
        if (loud && quiet >= 2400) found.push_back(i);
        quiet = loud ? 0 : quiet + 1;
    }
    return found;
}

}  // namespace

TEST(DuplexRecording, answers_line_up_with_the_clicks_they_answer) {
    const fs::path dir = fs::temp_directory_path() / ("tunevox-pw-rec-" + std::to_string(getpid()));
    {
        PipewireSandbox box(dir / "pw", false);
        ASSERT_EQ(box.error(), "");
        for (const auto& [name, value] : box.env()) setenv(name.c_str(), value.c_str(), 1);
        AudioDeviceFacility* facility = pipewire_audio_facility();
        ASSERT_NE(facility, nullptr);
        GraphProbe probe(box);
        ASSERT_TRUE(probe.linked());

        auto shared = make_engine_shared();
        shared->mic_on.store(true);
        shared->gate_db.store(-80.0f);
        shared->low_cut.store(false);
        shared->denoise.store(0.0f);
        shared->echo_level.store(0.0f);
        shared->bgm_volume.store(1.0f);
        // The speaker carries the music only, so the probe answers clicks, never its own voice.
        shared->voice_volume.store(0.0f);
        auto engine = start_engine(*facility, shared, std::nullopt, std::nullopt);
        ASSERT_TRUE(engine) << engine.error();
        (*engine)->send(LoadCommand{clicks(), 0.0});
        shared->playing.store(true);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        probe.start_answering();

        TakeInfo info;
        info.folder = dir / "takes";
        info.title = "clicks";
        info.dry_voice = true;
        TakeHooks hooks;
        const auto figures = (*engine)->stream_latencies();
        ASSERT_TRUE(figures);
        hooks.measure_latencies = [figures] { return figures; };
        auto recording = Recording::start((*engine)->record_tap(), 1, info, hooks);
        ASSERT_TRUE(recording) << recording.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        (*recording)->stop();
        ASSERT_TRUE((*recording)->wait_done(std::chrono::seconds(5)));
        EXPECT_GE(probe.answers(), 4u);

        auto mix = decode_file(*(*recording)->file());
        auto dry = decode_file(*(*recording)->dry_file());
        ASSERT_TRUE(mix && dry);
        const std::vector<std::size_t> music = onsets(mix->left);
        const std::vector<std::size_t> voice = onsets(dry->left);
        ASSERT_GE(music.size(), 3u);
        int compared = 0;
        for (const std::size_t m : music) {
            // The answer nearest to the click.
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            for (const std::size_t v : voice)
                if (std::llabs(std::int64_t(v) - std::int64_t(m)) < std::llabs(best))
                    best = std::int64_t(v) - std::int64_t(m);
            if (std::llabs(best) > std::int64_t(CLICK_EVERY / 2))
                continue;  // an answer cut off by the take's end
            const double ms = double(best) * 1000.0 / RATE;
            std::printf("click at %.3f s: answer %+.2f ms (shift %lld frames)\n", double(m) / RATE, ms,
                        (long long)(*recording)->shift_frames());
            EXPECT_LE(std::fabs(ms), 5.0);
            ++compared;
        }
        EXPECT_GE(compared, 3);
        engine->reset();
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}
