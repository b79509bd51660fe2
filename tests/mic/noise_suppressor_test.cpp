#include "mic/noise_suppressor.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "mic/neural_suppressor.h"

// The microphone processor lines its dry signal up with the suppressor's output, which is right only
// if the output lags the input by exactly one frame, whichever suppressor it runs.
TEST(NoiseSuppressor, output_lags_input_by_exactly_one_frame) {
    struct Kind {
        const char* name;
        std::unique_ptr<NoiseSuppressor> (*make)();
        float min_peak;  // speexdsp passes the click whole; the network takes much of a lone click away
    } kinds[] = {{"speex", make_speex_suppressor, 10000.0f}, {"neural", make_neural_suppressor, 500.0f}};
    for (const Kind& kind : kinds) {
        for (std::size_t offset : {0u, 123u, 479u}) {
            SCOPED_TRACE(std::string(kind.name) + " " + std::to_string(offset));
            std::unique_ptr<NoiseSuppressor> suppressor = kind.make();
            ASSERT_NE(suppressor, nullptr);
            const std::size_t frames = 60;
            std::mt19937 rng(1);
            std::normal_distribution<float> background(0.0f, 30.0f);  // quiet noise in the 16-bit scale
            std::vector<float> in(frames * SUPPRESSOR_FRAME), out(in.size());
            for (float& v : in) v = background(rng);
            const std::size_t impulse = 40 * SUPPRESSOR_FRAME + offset;
            in[impulse] = 20000.0f;
            for (std::size_t f = 0; f < frames; ++f)
                suppressor->process_frame(&in[f * SUPPRESSOR_FRAME], &out[f * SUPPRESSOR_FRAME]);
            std::size_t peak = 0;
            for (std::size_t i = 1; i < out.size(); ++i)
                if (std::fabs(out[i]) > std::fabs(out[peak])) peak = i;
            EXPECT_EQ(peak, impulse + SUPPRESSOR_FRAME);
            EXPECT_GT(out[peak], kind.min_peak);
        }
    }
}

TEST(NoiseSuppressor, lowers_steady_noise) {
    std::unique_ptr<NoiseSuppressor> suppressor = make_noise_suppressor();
    std::mt19937 rng(2);
    std::normal_distribution<float> hiss(0.0f, 300.0f);
    std::vector<float> in(200 * SUPPRESSOR_FRAME), out(in.size());
    for (float& v : in) v = hiss(rng);
    for (std::size_t f = 0; f < 200; ++f)
        suppressor->process_frame(&in[f * SUPPRESSOR_FRAME], &out[f * SUPPRESSOR_FRAME]);
    auto power = [](const std::vector<float>& v, std::size_t from) {
        double sum = 0;
        for (std::size_t i = from; i < v.size(); ++i) sum += double(v[i]) * v[i];
        return sum;
    };
    // After two seconds of learning the noise, at least 6 dB of it is gone.
    EXPECT_LT(power(out, 100 * SUPPRESSOR_FRAME), 0.25 * power(in, 100 * SUPPRESSOR_FRAME));
}

// TUNEVOX_SUPPRESSOR picks the suppressor: each setting must give exactly the output, bit for bit, of
// the suppressor it names.
TEST(NoiseSuppressor, environment_selects_the_suppressor) {
    std::mt19937 rng(4);
    std::normal_distribution<float> voice(0.0f, 2000.0f);
    std::vector<float> in(60 * SUPPRESSOR_FRAME);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = voice(rng) * ((i / 4800) % 2 ? 1.0f : 0.05f);
    auto run = [&](std::unique_ptr<NoiseSuppressor> s) {
        std::vector<float> out(in.size());
        for (std::size_t f = 0; f < 60; ++f)
            s->process_frame(&in[f * SUPPRESSOR_FRAME], &out[f * SUPPRESSOR_FRAME]);
        return out;
    };
    const std::vector<float> speex = run(make_speex_suppressor()), neural = run(make_neural_suppressor());
    ASSERT_NE(speex, neural);
    struct Case {
        const char* setting;  // nullptr: unset
        const std::vector<float>& expected;
    } cases[] = {{nullptr, neural}, {"", neural}, {"speex", speex}, {"neural", neural}, {"rnnoise", neural}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        if (c.setting)
            ::setenv("TUNEVOX_SUPPRESSOR", c.setting, 1);
        else
            ::unsetenv("TUNEVOX_SUPPRESSOR");
        EXPECT_TRUE(run(make_noise_suppressor()) == c.expected);
    }
    ::unsetenv("TUNEVOX_SUPPRESSOR");
}
