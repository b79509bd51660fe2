#pragma once
// A PipeWire session of a test's own: pipewire, wireplumber and pipewire-pulse in a runtime folder,
// home and configuration folder of their own, with a null sink as the speaker and a virtual source
// as the microphone, both 48 kHz, and no hardware (wireplumber's ALSA, Bluetooth and camera
// monitors are off; the session bus is a private dbus-daemon). Never the user's session.
// Header-only so the benchmark programs can use it too. Everything here runs on the test's threads.

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/pulse_sandbox.h"

namespace test_support {

class PipewireSandbox {
  public:
    static constexpr int RATE_HZ = 48000;
    static constexpr const char* SINK_NAME = "tunevox_test_out";
    static constexpr const char* SINK_DESCRIPTION = "tunevox-test-speaker";
    static constexpr const char* MIC_NAME = "tunevox_test_mic";
    static constexpr const char* MIC_DESCRIPTION = "tunevox-test-mic";
    static constexpr const char* SECOND_SINK_NAME = "tunevox_test_out2";
    static constexpr const char* SECOND_SINK_DESCRIPTION = "tunevox-test-speaker-2";

    // with_pulse: pipewire-pulse too (for SDL's PulseAudio backend and pactl).
    explicit PipewireSandbox(const std::filesystem::path& dir, bool with_pulse = true) : dir_(dir) {
        namespace fs = std::filesystem;
        for (const char* sub : {"run", "home", "config/pipewire/pipewire.conf.d",
                                "config/wireplumber/main.lua.d", "config/wireplumber/bluetooth.lua.d"})
            fs::create_directories(dir_ / sub);
        fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(dir_ / "config/pipewire/pipewire.conf.d/50-tunevox-test.conf")
            << "context.properties = { default.clock.rate = 48000 default.clock.allowed-rates = [ 48000 ] }\n"
            << "context.objects = [\n"
            << node(SINK_NAME, SINK_DESCRIPTION, "Audio/Sink", "[ FL FR ]")
            << node(MIC_NAME, MIC_DESCRIPTION, "Audio/Source/Virtual", "[ MONO ]") << "]\n";
        std::ofstream(dir_ / "config/wireplumber/main.lua.d/51-tunevox-test.lua")
            << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = "
               "false\n";
        std::ofstream(dir_ / "config/wireplumber/bluetooth.lua.d/51-tunevox-test.lua")
            << "bluez_monitor.enabled = false\n";

        // A session bus of its own: wireplumber ends without one.
        bus_ = std::make_unique<Process>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=unix:path=" + (dir_ / "bus").string()},
            env(), dir_ / "dbus.log", dir_ / "dbus.err");
        if (!wait_for_path(dir_ / "bus")) {
            error_ = "dbus-daemon did not start";
            return;
        }
        pipewire_ = std::make_unique<Process>(std::vector<std::string>{"pipewire"}, env(),
                                              dir_ / "pipewire.log", dir_ / "pipewire.err");
        if (!wait_for_socket("pipewire-0")) {
            error_ = "pipewire did not start (see " + (dir_ / "pipewire.err").string() + ")";
            return;
        }
        wireplumber_ = std::make_unique<Process>(std::vector<std::string>{"wireplumber"}, env(),
                                                 dir_ / "wireplumber.log", dir_ / "wireplumber.err");
        if (with_pulse) {
            pulse_ = std::make_unique<Process>(std::vector<std::string>{"pipewire-pulse"}, env(),
                                               dir_ / "pipewire-pulse.log", dir_ / "pipewire-pulse.err");
            if (!wait_for_socket("pulse/native")) {
                error_ = "pipewire-pulse did not start";
                return;
            }
        }
        // wireplumber names the defaults once it has seen the nodes.
        const auto end = SteadyClock::now() + std::chrono::seconds(15);
        while (SteadyClock::now() < end) {
            const auto out =
                run_program({"pw-metadata", "0", "default.audio.sink"}, env(), std::chrono::seconds(5));
            if (out && out->second.find(SINK_NAME) != std::string::npos) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        error_ =
            "wireplumber did not name the default sink (see " + (dir_ / "wireplumber.err").string() + ")";
    }

    ~PipewireSandbox() {
        // Children of ours: killed by PID, clients first.
        pulse_.reset();
        wireplumber_.reset();
        pipewire_.reset();
        bus_.reset();
    }
    PipewireSandbox(const PipewireSandbox&) = delete;
    PipewireSandbox& operator=(const PipewireSandbox&) = delete;

    const std::string& error() const { return error_; }

    // What a client of this session needs. SDL goes through pipewire-pulse.
    EnvList env() const {
        return {{"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                {"HOME", (dir_ / "home").string()},
                {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_ / "bus").string()},
                {"SDL_AUDIODRIVER", "pulseaudio"}};
    }

    // Adds another null sink (a second speaker) by a client that keeps it while it runs; false
    // when it did not appear.
    bool add_second_sink() {
        second_sink_ = std::make_unique<Process>(
            std::vector<std::string>{"pw-cli", "-m", "create-node", "adapter",
                                     std::string("{ factory.name = support.null-audio-sink node.name = ") +
                                         SECOND_SINK_NAME + " node.description = " + SECOND_SINK_DESCRIPTION +
                                         " media.class = Audio/Sink audio.position = [ FL FR ] }"},
            env(), dir_ / "second-sink.log", dir_ / "second-sink.err");
        return wait_for_node(SECOND_SINK_NAME, true);
    }
    // Removes it again (its client ends, and the node with it).
    void remove_second_sink() { second_sink_.reset(); }

    // Ends the session's daemons (killed by PID), as when the sound server goes away.
    void stop_daemons() {
        second_sink_.reset();
        pulse_.reset();
        wireplumber_.reset();
        pipewire_.reset();
    }

    // True when a node of that name is (present = true) or is not (false) in the graph within 10 s.
    bool wait_for_node(const std::string& name, bool present) const {
        const auto end = SteadyClock::now() + std::chrono::seconds(10);
        while (SteadyClock::now() < end) {
            const auto out = run_program({"pw-cli", "ls", "Node"}, env(), std::chrono::seconds(5));
            const bool found = out && out->second.find("\"" + name + "\"") != std::string::npos;
            if (found == present) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    const std::filesystem::path& dir() const { return dir_; }

  private:
    static std::string node(const char* name, const char* description, const char* media_class,
                            const char* position) {
        return std::string(
                   "  { factory = adapter args = { factory.name = support.null-audio-sink node.name = ") +
               name + " node.description = " + description + " media.class = " + media_class +
               " audio.position = " + position +
               " audio.rate = 48000 monitor.channel-volumes = true object.linger = true } }\n";
    }

    bool wait_for_socket(const std::string& name) const { return wait_for_path(dir_ / "run" / name); }
    static bool wait_for_path(const std::filesystem::path& path) {
        const auto end = SteadyClock::now() + std::chrono::seconds(15);
        while (SteadyClock::now() < end) {
            if (std::filesystem::exists(path)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    std::filesystem::path dir_;
    std::string error_;
    std::unique_ptr<Process> bus_, pipewire_, wireplumber_, pulse_, second_sink_;
};

// A client node of the test's own in the sandbox's graph, counting time in samples of the graph's
// clock: its output port plays into the microphone node, its input port hears the speaker's monitor
// (left), both in the same process callback. It plays single impulses (latency) or a steady tone
// (gaps). The process's environment must point at the sandbox (PipewireSandbox::env) before it
// is made. Test thread; the callback runs on the graph's data thread.
class GraphProbe {
  public:
    static constexpr float IMPULSE = 0.9f;
    static constexpr float DETECT = 0.3f;
    static constexpr float TONE = 0.5f;
    static constexpr double TONE_HZ = 441.0;
    // A gap: this many samples in a row below GAP_LEVEL while the tone plays.
    static constexpr int GAP_SAMPLES = 24;
    static constexpr float GAP_LEVEL = 0.002f;

    explicit GraphProbe(const PipewireSandbox& box) : box_(box) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("tunevox-probe", nullptr);
        pw_thread_loop_start(loop_);
        pw_thread_loop_lock(loop_);
        static const pw_filter_events events = [] {
            pw_filter_events e{};
            e.version = PW_VERSION_FILTER_EVENTS;
            e.process = &GraphProbe::on_process;
            return e;
        }();
        // A long latency of its own, so the graph runs at whatever the others ask for.
        // client-rt.conf: a real-time data thread, as audio clients have.
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_),
                                  pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
        core_ = pw_context_connect(context_, nullptr, 0);
        filter_ = pw_filter_new(
            core_, "tunevox-probe",
            pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex", PW_KEY_NODE_NAME,
                              "tunevox-probe", PW_KEY_NODE_LATENCY, "2048/48000", PW_KEY_NODE_AUTOCONNECT,
                              "false", PW_KEY_NODE_ALWAYS_PROCESS, "true", nullptr));
        pw_filter_add_listener(filter_, &listener_, &events, this);
        out_ = pw_filter_add_port(filter_, PW_DIRECTION_OUTPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                  pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio",
                                                    PW_KEY_PORT_NAME, "output_MONO", nullptr),
                                  nullptr, 0);
        in_ = pw_filter_add_port(filter_, PW_DIRECTION_INPUT, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                                 pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio",
                                                   PW_KEY_PORT_NAME, "input_MONO", nullptr),
                                 nullptr, 0);
        pw_filter_connect(filter_, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0);
        pw_thread_loop_unlock(loop_);
        box_.wait_for_node("tunevox-probe", true);
        linked_ = link("tunevox-probe:output_MONO", std::string(PipewireSandbox::MIC_NAME) + ":input_MONO") &&
                  link(std::string(PipewireSandbox::SINK_NAME) + ":monitor_FL", "tunevox-probe:input_MONO");
    }
    ~GraphProbe() {
        pw_thread_loop_lock(loop_);
        pw_filter_destroy(filter_);
        if (core_) pw_core_disconnect(core_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        if (context_) pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }
    GraphProbe(const GraphProbe&) = delete;
    GraphProbe& operator=(const GraphProbe&) = delete;

    bool linked() const { return linked_; }
    // Samples of the graph clock the probe has run, and the latest cycle's length.
    std::uint64_t position() const { return position_.load(); }
    unsigned quantum() const { return quantum_.load(); }

    // One impulse a few cycles ahead; the samples from its playing to its arrival in the monitor,
    // or nothing within the bound.
    std::optional<std::int64_t> impulse(std::chrono::milliseconds bound = std::chrono::milliseconds(500)) {
        tone_.store(false);
        detected_.store(0);
        const std::uint64_t at = position_.load() + 4096;
        impulse_at_.store(at);
        const auto end = SteadyClock::now() + bound + std::chrono::milliseconds(100);
        while (SteadyClock::now() < end) {
            const std::uint64_t seen = detected_.load();
            if (seen) return std::int64_t(seen) - std::int64_t(at);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return std::nullopt;
    }

    // Plays the tone until stop_tone; gaps() counts its dropouts in the monitor once it has arrived.
    void start_tone() {
        gaps_.store(0);
        heard_.store(false);
        tone_.store(true);
    }
    void stop_tone() { tone_.store(false); }

    // The singer: from now on every onset heard in the monitor (above DETECT after 50 ms of quiet)
    // is answered at once, in the same sample of the graph clock, by an ANSWER_SAMPLES burst into
    // the microphone.
    static constexpr int ANSWER_SAMPLES = 384;
    void start_answering() { answer_.store(true); }
    std::uint64_t answers() const { return answers_.load(); }
    std::uint64_t gaps() const { return gaps_.load(); }
    bool heard_tone() const { return heard_.load(); }

  private:
    bool link(const std::string& from, const std::string& to) const {
        const auto end = SteadyClock::now() + std::chrono::seconds(10);
        while (SteadyClock::now() < end) {
            const auto r = run_program({"pw-link", from, to}, box_.env(), std::chrono::seconds(5));
            if (r && r->first == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // Real-time: no allocation, no locks.
    static void on_process(void* data, spa_io_position* position) {
        auto* self = static_cast<GraphProbe*>(data);
        if (!position) return;
        const std::uint32_t n = std::uint32_t(position->clock.duration);
        auto* out = static_cast<float*>(pw_filter_get_dsp_buffer(self->out_, n));
        auto* in = static_cast<const float*>(pw_filter_get_dsp_buffer(self->in_, n));
        const std::uint64_t p0 = self->position_.load(std::memory_order_relaxed);
        const std::uint64_t at = self->impulse_at_.load(std::memory_order_relaxed);
        const bool tone = self->tone_.load(std::memory_order_relaxed);
        const bool answer = self->answer_.load(std::memory_order_relaxed);
        for (std::uint32_t i = 0; i < n; ++i) {
            const std::uint64_t p = p0 + i;
            const float y = in ? in[i] : 0.0f;
            float x = 0.0f;
            if (tone)
                x = TONE * float(std::sin(2.0 * M_PI * TONE_HZ * double(p) / 48000.0));
            else if (p == at)
                x = IMPULSE;
            if (answer) {
                const bool loud = std::fabs(y) > DETECT;
                if (loud && self->answer_quiet_ >= 2400) {
                    self->answer_left_ = ANSWER_SAMPLES;
                    self->answers_.fetch_add(1, std::memory_order_relaxed);
                }
                self->answer_quiet_ = loud ? 0 : self->answer_quiet_ + 1;
                if (self->answer_left_ > 0) {
                    --self->answer_left_;
                    x = TONE;
                }
            }
            if (out) out[i] = x;
            if (!tone && at && p > at && self->detected_.load(std::memory_order_relaxed) == 0 &&
                std::fabs(y) > DETECT)
                self->detected_.store(p, std::memory_order_relaxed);
            if (tone) {
                if (std::fabs(y) > TONE * 0.5f) self->heard_.store(true, std::memory_order_relaxed);
                if (self->heard_.load(std::memory_order_relaxed)) {
                    if (std::fabs(y) < GAP_LEVEL) {
                        if (++self->quiet_ == GAP_SAMPLES)
                            self->gaps_.fetch_add(1, std::memory_order_relaxed);
                    } else {
                        self->quiet_ = 0;
                    }
                }
            }
        }
        self->quantum_.store(n, std::memory_order_relaxed);
        self->position_.store(p0 + n, std::memory_order_relaxed);
    }

    const PipewireSandbox& box_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_filter* filter_ = nullptr;
    spa_hook listener_{};
    void* out_ = nullptr;
    void* in_ = nullptr;
    bool linked_ = false;
    std::atomic<std::uint64_t> position_{0};
    std::atomic<unsigned> quantum_{0};
    std::atomic<std::uint64_t> impulse_at_{0};
    std::atomic<std::uint64_t> detected_{0};
    std::atomic<bool> tone_{false};
    std::atomic<bool> heard_{false};
    std::atomic<std::uint64_t> gaps_{0};
    std::atomic<bool> answer_{false};
    std::atomic<std::uint64_t> answers_{0};
    // Data thread only.
    int quiet_ = 0;
    int answer_quiet_ = 0;
    int answer_left_ = 0;
};

}  // namespace test_support
