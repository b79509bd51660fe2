#pragma once
// PitchDetector: the sung pitch of a 48 kHz voice, a new estimate every 5 ms from the latest
// 2048 samples (YIN: the cumulative mean normalised difference function). The search runs on the
// signal decimated to 16 kHz, where a period of 60–1200 Hz is 13–267 samples, and the period found
// is refined at the full rate. Used by the pitch tracker's thread; every buffer is sized in the
// constructor, so feeding it allocates nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

struct PitchEstimate {
    float hz = 0.0f;          // 0 when unvoiced
    float confidence = 0.0f;  // 1 − the normalised difference at the period found, 0 … 1
    // Samples from the centre of the analysed window to the newest sample fed (the estimate's lag).
    std::uint32_t centre_lag_samples = 0;
    bool voiced() const { return hz > 0.0f; }
};

class PitchDetector {
  public:
    static constexpr std::uint32_t RATE_HZ = 48000;
    static constexpr std::size_t WINDOW_SAMPLES = 2048;  // at 48 kHz
    static constexpr std::size_t HOP_SAMPLES = 240;      // 5 ms
    static constexpr float MIN_HZ = 60.0f;
    static constexpr float MAX_HZ = 1200.0f;

    PitchDetector();

    // Feeds one 48 kHz sample; true when an estimate is ready (every HOP_SAMPLES samples once the
    // window has filled), then read by last().
    bool push(float sample);
    const PitchEstimate& last() const { return estimate_; }

  private:
    static constexpr std::size_t DECIMATION = 3;
    static constexpr std::size_t LOW_WINDOW = WINDOW_SAMPLES / DECIMATION;  // 682 at 16 kHz
    static constexpr std::size_t LOW_TAU_MAX = 267;                         // 16000 / 60
    static constexpr std::size_t LOW_TAU_MIN = 13;                          // 16000 / 1200

    void analyse();
    // The YIN difference at the full rate for lag tau (samples), over the window's first part.
    double full_rate_difference(std::size_t tau) const;

    // The newest WINDOW_SAMPLES samples, oldest first (a ring written at `write`), and their
    // decimated copy, LOW_WINDOW samples.
    std::array<float, WINDOW_SAMPLES> window_{};
    std::array<float, LOW_WINDOW> low_window_{};
    std::size_t write_ = 0;
    std::size_t filled_ = 0;
    std::size_t since_hop_ = 0;
    // Linear copies of the two windows for the analysis, and the difference function.
    std::vector<float> linear_;
    std::vector<float> low_linear_;
    std::vector<double> difference_;
    std::size_t low_write_ = 0;
    std::size_t decimate_phase_ = 0;
    // Two cascaded low-pass biquads (about 5 kHz) ahead of the decimation, and their state.
    struct Biquad {
        float b0, b1, b2, a1, a2;
        float z1 = 0.0f, z2 = 0.0f;
        float run(float x);
    };
    std::array<Biquad, 2> lowpass_;
    PitchEstimate estimate_;
};

// The MIDI note number of a frequency (69 = A4 = 440 Hz), fractional.
double midi_of_hz(double hz);

// "A4", "C#5", …: the name of the nearest note.
const char* note_letter(int midi);
int note_octave(int midi);
