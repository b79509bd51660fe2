// Microphone → speaker latency through PulseAudio, end to end, with the suppressor off.
//
// The program starts a PulseAudio daemon of its own (a null sink "out" and a pipe source "mic" at
// 48 kHz, in a temporary runtime folder), feeds the pipe source from a thread in 1 ms chunks on a
// fixed clock, records the null sink's monitor with parec and puts single-sample impulses into the
// feed. The time from writing an impulse into the pipe to its arrival in the recording is the
// latency. It measures our engine (start_engine with the microphone on, gate off, no suppressor) and,
// side by side in the same run, a plain capture → playback loop with the same device buffers. The
// argument is the buffer size in frames at 48 kHz for both directions; 0 runs the program's own sizes.
//
// The recording's time line comes from parec's own reads: a sample existed no later than the read
// that delivered it, so the earliest (read time − samples delivered after it / rate) over nearby
// reads says when it was rendered. The null sink renders ahead of real time by its configured
// latency, which a real device would add as its playback buffer; that figure is reported next to
// the measured one (sink_latency_ms) and is part of "latency_total_ms".

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "platform/audio_devices.h"
#include "rt/audio_rings.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int RATE_HZ = 48000;
constexpr int FEED_CHUNK_FRAMES = 48;  // 1 ms per pipe write
constexpr float IMPULSE = 0.9f;
constexpr float DETECT_THRESHOLD = 0.3f;  // well above any ringing of the low cut, below the impulse
constexpr int IMPULSES = 12;
constexpr auto IMPULSE_SPACING = std::chrono::milliseconds(250);  // longer than any latency expected
constexpr auto WARM_UP = std::chrono::milliseconds(1500);         // prefill, gate and gain ramps

double seconds_since(Clock::time_point origin, Clock::time_point t) {
    return std::chrono::duration<double>(t - origin).count();
}

// Starts a program with arguments, no shell; stdout_fd (if ≥ 0) becomes its standard output.
pid_t spawn(const std::vector<std::string>& argv, int stdout_fd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int run_and_wait(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv);
    if (pid < 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string capture_output(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = spawn(argv, fds[1]);
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    if (pid > 0) waitpid(pid, nullptr, 0);
    return out;
}

// A PulseAudio daemon of our own with a null sink and a pipe source, plus the thread that keeps the
// pipe fed (SDL hangs closing a capture stream that receives nothing).
class PulseSandbox {
  public:
    PulseSandbox() {
        char tmpl[] = "/tmp/tunevox-latency-XXXXXX";
        dir_ = mkdtemp(tmpl);
        fs::create_directories(dir_ / "run");
        fs::create_directories(dir_ / "home");
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        fifo_ = dir_ / "mic.fifo";
        std::ofstream(dir_ / "custom.pa")
            << "load-module module-native-protocol-unix\n"
            << "load-module module-null-sink sink_name=out rate=48000 channels=2 format=float32le\n"
            << "load-module module-pipe-source source_name=mic file=" << fifo_.string()
            << " format=float32le rate=48000 channels=1\n"
            << "set-default-sink out\nset-default-source mic\n";
        setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
        setenv("HOME", (dir_ / "home").c_str(), 1);
        setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
        const int rc =
            run_and_wait({"pulseaudio", "-D", "--system=false", "--exit-idle-time=-1", "-n", "-F",
                          (dir_ / "custom.pa").string(), "--log-target=file:" + (dir_ / "pa.log").string()});
        if (rc != 0) {
            error_ = "pulseaudio did not start";
            return;
        }
        for (int i = 0; i < 200 && !fs::exists(fifo_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        fifo_fd_ = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fifo_fd_ < 0) {
            error_ = "cannot open the pipe source";
            return;
        }
        feeder_ = std::thread([this] { feed(); });
    }

    ~PulseSandbox() {
        stop_ = true;
        if (feeder_.joinable()) feeder_.join();
        if (fifo_fd_ >= 0) close(fifo_fd_);
        std::ifstream pid_file(dir_ / "run" / "pulse" / "pid");
        pid_t pid = 0;
        if (pid_file >> pid && pid > 0 && kill(pid, SIGTERM) == 0) {
            // Not our child (it daemonised), so wait by probing; it removes its files as it goes.
            for (int i = 0; i < 300 && kill(pid, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    const std::string& error() const { return error_; }

    // Puts an impulse at the start of the next chunk; returns when it was written to the pipe.
    Clock::time_point impulse() {
        impulse_written_ = false;
        impulse_wanted_ = true;
        while (!impulse_written_) std::this_thread::sleep_for(std::chrono::microseconds(200));
        return impulse_time_;
    }

    // Configured latency of the null sink right now, in ms (0 when pactl cannot tell).
    double sink_latency_ms() {
        const std::string text = capture_output({"pactl", "list", "sinks"});
        std::smatch m;
        if (std::regex_search(text, m, std::regex(R"(configured (\d+) usec)")))
            return std::stod(m[1]) / 1000.0;
        return 0.0;
    }

  private:
    void feed() {
        float chunk[FEED_CHUNK_FRAMES] = {};
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        while (!stop_) {
            next.tv_nsec += 1000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            const bool with_impulse = impulse_wanted_.exchange(false);
            chunk[0] = with_impulse ? IMPULSE : 0.0f;
            const Clock::time_point written = Clock::now();
            if (write(fifo_fd_, chunk, sizeof chunk) < 0) {
                // A full pipe means the source is not reading; the sample is lost like a real overrun.
            }
            if (with_impulse) {
                impulse_time_ = written;
                impulse_written_ = true;
            }
        }
    }

    fs::path dir_;
    fs::path fifo_;
    int fifo_fd_ = -1;
    std::string error_;
    std::thread feeder_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> impulse_wanted_{false};
    std::atomic<bool> impulse_written_{false};
    Clock::time_point impulse_time_;
};

PulseSandbox& sandbox() {
    static PulseSandbox box;
    return box;
}

// parec on the null sink's monitor, mono float, with the time of every read.
class MonitorRecorder {
  public:
    MonitorRecorder() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = spawn({"parec", "-d", "out.monitor", "--raw", "--format=float32le", "--rate=48000",
                      "--channels=1", "--latency-msec=10"},
                     fds[1]);
        close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] { read_all(); });
    }

    ~MonitorRecorder() { stop(); }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

    // When sample k was rendered into the sink: the earliest (read time − samples delivered after k)
    // over the reads within half a second after the one that delivered it. Local, so samples that parec
    // lost on a loaded machine elsewhere in the recording do not shift the time line.
    Clock::time_point rendered_at(std::size_t k) const {
        auto it = std::lower_bound(reads_.begin(), reads_.end(), k,
                                   [](const auto& r, std::size_t v) { return r.second < v; });
        if (it == reads_.end()) return Clock::time_point::max();
        const Clock::time_point delivered = it->first;
        double best = 1e9;
        for (const auto& [t, n] : reads_) {
            if (n < k || t > delivered + std::chrono::milliseconds(500)) continue;
            best = std::min(best, seconds_since(origin_, t) - (double(n) - double(k)) / RATE_HZ);
        }
        return origin_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(best));
    }

    // Waits (up to 10 s) until parec delivers; starting it can take seconds on a loaded machine.
    bool wait_until_recording() {
        for (int i = 0; i < 1000 && recorded_ == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return recorded_ != 0;
    }

    const std::vector<float>& samples() const { return samples_; }

  private:
    void read_all() {
        std::vector<char> pending;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd_, buf, sizeof buf)) > 0) {
            const auto now = Clock::now();
            pending.insert(pending.end(), buf, buf + n);
            const std::size_t whole = pending.size() / sizeof(float);
            const std::size_t old = samples_.size();
            samples_.resize(old + whole);
            std::memcpy(samples_.data() + old, pending.data(), whole * sizeof(float));
            pending.erase(pending.begin(),
                          pending.begin() + static_cast<std::ptrdiff_t>(whole * sizeof(float)));
            reads_.emplace_back(now, samples_.size());
            recorded_ = samples_.size();
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    Clock::time_point origin_ = Clock::now();
    std::vector<float> samples_;
    std::vector<std::pair<Clock::time_point, std::size_t>> reads_;
    std::atomic<std::size_t> recorded_{0};
};

struct Figures {
    std::vector<double> latencies_ms;
    double sink_ms = 0.0;
};

// Impulses into the pipe while `running` plays; each one's delay to the monitor recording.
Figures measure() {
    PulseSandbox& box = sandbox();
    MonitorRecorder recorder;
    Figures figures;
    if (!recorder.wait_until_recording()) return figures;
    std::this_thread::sleep_for(WARM_UP);
    std::vector<Clock::time_point> sent;
    for (int i = 0; i < IMPULSES; ++i) {
        sent.push_back(box.impulse());
        std::this_thread::sleep_for(IMPULSE_SPACING);
    }
    figures.sink_ms = box.sink_latency_ms();
    recorder.stop();
    // Every impulse in the recording (onsets at least 100 ms apart), then for each one sent the
    // first that was rendered after it, within 200 ms.
    const auto& x = recorder.samples();
    std::vector<Clock::time_point> heard;
    for (std::size_t k = 0; k < x.size(); ++k) {
        if (std::fabs(x[k]) > DETECT_THRESHOLD) {
            heard.push_back(recorder.rendered_at(k));
            k += RATE_HZ / 10;
        }
    }
    for (const auto t : sent) {
        for (const auto h : heard) {
            const double ms = seconds_since(t, h) * 1000.0;
            if (ms > -1.0 && ms < 200.0) {
                figures.latencies_ms.push_back(ms);
                break;
            }
        }
    }
    return figures;
}

void report(benchmark::State& state, Figures figures) {
    auto& v = figures.latencies_ms;
    state.counters["impulses_found"] = double(v.size());
    if (v.empty()) {
        state.SkipWithError("no impulse came through");
        return;
    }
    std::sort(v.begin(), v.end());
    const double median = v[v.size() / 2];
    state.counters["latency_median_ms"] = median;
    state.counters["latency_min_ms"] = v.front();
    state.counters["latency_max_ms"] = v.back();
    state.counters["sink_latency_ms"] = figures.sink_ms;
    state.counters["latency_total_ms"] = median + figures.sink_ms;
}

// The engine as the program runs it: microphone on, gate off, suppressor off, no echo.
void BM_engine_mic_to_speaker(benchmark::State& state) {
    if (!sandbox().error().empty()) {
        state.SkipWithError(sandbox().error().c_str());
        return;
    }
    set_sdl_audio_buffer_frames(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        auto shared = make_engine_shared();
        shared->mic_on.store(true);
        shared->gate_db.store(-80.0f);
        shared->denoise.store(0.0f);
        shared->echo_level.store(0.0f);
        auto engine = start_engine(shared, std::nullopt, std::nullopt);
        if (!engine) {
            state.SkipWithError(engine.error().c_str());
            return;
        }
        if ((*engine)->mic_warning()) {
            state.SkipWithError((*engine)->mic_warning()->c_str());
            return;
        }
        report(state, measure());
    }
}

// The shortest path the device layer allows: capture callback → ring → playback callback, with
// the same buffers, no prefill, and the queue cut back to one buffer whenever it holds more than two
// (without that, every scheduling hiccup on a loaded machine would add to the delay for good).
void BM_plain_loop(benchmark::State& state) {
    if (!sandbox().error().empty()) {
        state.SkipWithError(sandbox().error().c_str());
        return;
    }
    set_sdl_audio_buffer_frames(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        AudioDeviceFacility& facility = sdl_audio_facility();
        auto in_dev = facility.default_device(StreamDirection::Input);
        auto out_dev = facility.default_device(StreamDirection::Output);
        if (!in_dev || !out_dev) {
            state.SkipWithError("no default devices");
            return;
        }
        auto in_cfg = facility.default_config(*in_dev, StreamDirection::Input);
        auto out_cfg = facility.default_config(*out_dev, StreamDirection::Output);
        if (!in_cfg || !out_cfg || in_cfg->rate_hz != out_cfg->rate_hz) {
            state.SkipWithError("devices differ in rate");
            return;
        }
        auto [producer, consumer] = make_sample_ring<float>(VOICE_RING_SAMPLES);
        const unsigned in_ch = in_cfg->channels, out_ch = out_cfg->channels;
        auto shared_producer = std::make_shared<VoiceProducer>(std::move(producer));
        auto shared_consumer = std::make_shared<VoiceConsumer>(std::move(consumer));
        auto out = facility.build_output_stream(
            *out_dev, *out_cfg,
            [shared_consumer, out_ch](std::span<float> buf) {
                const std::size_t frames = buf.size() / out_ch;
                if (shared_consumer->queued() > 2 * frames)
                    shared_consumer->discard(shared_consumer->queued() - frames);
                for (std::size_t i = 0; i + out_ch <= buf.size(); i += out_ch) {
                    const float v = shared_consumer->pop().value_or(0.0f);
                    for (unsigned c = 0; c < out_ch; ++c) buf[i + c] = v;
                }
            },
            [](const std::string& e) { std::fprintf(stderr, "plain loop output: %s\n", e.c_str()); });
        auto in = facility.build_input_stream(
            *in_dev, *in_cfg,
            [shared_producer, in_ch](std::span<const float> buf) {
                for (std::size_t i = 0; i + in_ch <= buf.size(); i += in_ch) shared_producer->push(buf[i]);
            },
            [](const std::string& e) { std::fprintf(stderr, "plain loop input: %s\n", e.c_str()); });
        if (!out || !in || !(*out)->start() || !(*in)->start()) {
            state.SkipWithError("plain loop streams did not start");
            return;
        }
        report(state, measure());
    }
}

// Gaps in a steady 1 kHz tone played through an output stream: the underruns of a buffer size.
void BM_output_underruns(benchmark::State& state) {
    if (!sandbox().error().empty()) {
        state.SkipWithError(sandbox().error().c_str());
        return;
    }
    set_sdl_audio_buffer_frames(static_cast<unsigned>(state.range(0)));
    for (auto _ : state) {
        AudioDeviceFacility& facility = sdl_audio_facility();
        auto dev = facility.default_device(StreamDirection::Output);
        auto cfg =
            dev ? facility.default_config(*dev, StreamDirection::Output) : tl::unexpected(std::string("-"));
        if (!cfg) {
            state.SkipWithError("no output device");
            return;
        }
        const unsigned ch = cfg->channels;
        const double step = 2.0 * M_PI * 1000.0 / cfg->rate_hz;
        auto phase = std::make_shared<double>(0.0);
        auto out = facility.build_output_stream(
            *dev, *cfg,
            [phase, ch, step](std::span<float> buf) {
                for (std::size_t i = 0; i + ch <= buf.size(); i += ch) {
                    const float v = 0.5f * float(std::sin(*phase));
                    *phase += step;
                    for (unsigned c = 0; c < ch; ++c) buf[i + c] = v;
                }
            },
            [](const std::string&) {});
        MonitorRecorder recorder;
        if (!out || !(*out)->start() || !recorder.wait_until_recording()) {
            state.SkipWithError("tone did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));
        recorder.stop();
        out->reset();
        // Skip the first second (the stream starting); a gap is 16 or more samples near zero,
        // which a 1 kHz tone at 0.5 never shows (it stays below 0.01 for under a sample).
        const auto& x = recorder.samples();
        int gaps = 0;
        std::size_t gap_samples = 0, run = 0;
        for (std::size_t k = RATE_HZ; k < x.size(); ++k) {
            if (std::fabs(x[k]) < 0.01f) {
                if (++run == 16) ++gaps;
            } else {
                if (run >= 16) gap_samples += run;
                run = 0;
            }
        }
        state.counters["gaps"] = gaps;
        state.counters["gap_ms"] = gap_samples * 1000.0 / RATE_HZ;
        state.counters["seconds"] = x.size() > RATE_HZ ? double(x.size() - RATE_HZ) / RATE_HZ : 0.0;
    }
}

BENCHMARK(BM_output_underruns)->Arg(0)->Arg(128)->Arg(256)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_plain_loop)->Arg(0)->Arg(128)->Arg(256)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_engine_mic_to_speaker)
    ->Arg(0)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
