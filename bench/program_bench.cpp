// Whole-program figures: CPU of the running program while a song plays with the microphone on, and
// the gaps (underruns) heard in the song's steady tone over the same span.
//
// The program runs under Xvfb and a PulseAudio daemon of this program's own (tests/support/
// pulse_sandbox.h): a null sink as the speaker, recorded with parec, and a pipe source as the
// microphone, fed with a steady 1 kHz tone so that the voice chain and the echo really work.
// The song is a 440 Hz tone; a gap is 16 or more recorded samples near zero, which the tone
// (with the voice on top) never shows. CPU is the whole process (all threads, utime + stime from
// /proc), with a split by thread name.
//
// Usage: program_bench [seconds, default 60]. Needs the built tunevox beside this program's folder.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/pulse_sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::EnvList;
using test_support::Process;
using test_support::SteadyClock;

constexpr double RATE_HZ = 48000.0;

// An X server on a display it chooses (it prints the number on our pipe).
struct Xserver {
    pid_t pid = -1;
    std::string display;
    Xserver() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid = test_support::spawn_process(
            {"Xvfb", "-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"}, {}, fds[1],
            open("/dev/null", O_WRONLY | O_CLOEXEC));
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) display = ":" + number;
    }
    ~Xserver() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            test_support::wait_process(pid, 5s);
        }
    }
};

// utime + stime in clock ticks, of the whole process and of each thread name.
struct CpuTicks {
    long long total = 0;
    std::map<std::string, long long> by_thread;
};

long long ticks_of_stat(const std::string& stat, std::string* name) {
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return 0;
    if (name) *name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields after the name start at 3 (state); utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    return utime + stime;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

CpuTicks cpu_ticks(pid_t pid) {
    CpuTicks t;
    t.total = ticks_of_stat(slurp("/proc/" + std::to_string(pid) + "/stat"), nullptr);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string name;
        const long long ticks = ticks_of_stat(slurp(task.path() / "stat"), &name);
        t.by_thread[name] += ticks;
    }
    return t;
}

double amplitude_at(const std::vector<float>& x, std::size_t from, std::size_t n, double f_hz) {
    const double w = 2.0 * std::numbers::pi * f_hz / RATE_HZ;
    double re = 0.0, im = 0.0, sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double h = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(n));
        re += h * x[from + i] * std::cos(w * double(i));
        im -= h * x[from + i] * std::sin(w * double(i));
        sum += h;
    }
    return 2.0 * std::hypot(re, im) / sum;
}

int fail(const std::string& why) {
    std::fprintf(stderr, "program_bench: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const fs::path binary = TUNEVOX_BINARY;
    if (!fs::exists(binary)) return fail("no tunevox at " + binary.string());
    char tmpl[] = "/tmp/tunevox-program-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return fail("no temporary folder");
    const fs::path dir = tmpl;
    int status = 0;
    {
        Xserver x;
        if (x.display.empty()) return fail("Xvfb did not start");
        test_support::PulseSandbox box(dir / "pulse");
        if (!box.error().empty()) return fail(box.error());
        test_support::MonitorRecorder recorder(box);
        if (!recorder.wait_until_recording()) return fail("parec records nothing");

        const std::string song = (dir / "tone.wav").string();
        const double song_s = seconds + 40.0;
        if (!test_support::run_program({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", song, "synth",
                                        std::to_string(song_s), "sine", "440", "vol", "0.3"},
                                       {}, 60s))
            return fail("sox did not make the song");

        EnvList env = box.env();
        env.insert(env.end(), {{"DISPLAY", x.display},
                               {"XDG_DATA_HOME", (dir / "data").string()},
                               {"TUNEVOX_LYRICS_URL", "http://127.0.0.1:9"},
                               {"TUNEVOX_RELEASES_URL", "http://127.0.0.1:9"},
                               {"TUNEVOX_VIDEO_URL", "http://127.0.0.1:9"}});
        Process program({binary.string(), song}, env, dir / "out.txt", dir / "err.txt");

        auto heard = [&](double f_hz, double level) {
            const auto y = recorder.last(4800);
            return y.size() == 4800 && amplitude_at(y, 0, y.size(), f_hz) > level;
        };
        auto wait_for = [&](auto cond, std::chrono::seconds bound) {
            const auto end = SteadyClock::now() + bound;
            while (!cond() && SteadyClock::now() < end) std::this_thread::sleep_for(50ms);
            return cond();
        };
        if (!wait_for([&] { return heard(440.0, 0.15); }, 60s)) return fail("the song is not heard");

        // The microphone: a steady 1 kHz tone at 0.1, switched on with the right column's switch.
        box.set_signal([](std::uint64_t n) {
            return 0.1f * float(std::sin(2.0 * std::numbers::pi * 1000.0 * n / RATE_HZ));
        });
        const auto search = test_support::run_program({"xdotool", "search", "--class", "tunevox"},
                                                      {{"DISPLAY", x.display}}, 10s);
        if (!search || search->second.empty()) return fail("no window");
        const std::string window = search->second.substr(0, search->second.find('\n'));
        test_support::run_program({"xdotool", "mousemove", "--window", window,
                                   std::to_string(1240 - 350 + 60), "373", "click", "1"},
                                  {{"DISPLAY", x.display}}, 10s);
        if (!wait_for([&] { return heard(1000.0, 0.05); }, 10s)) return fail("the microphone is not heard");
        std::this_thread::sleep_for(2s);

        const std::size_t from = recorder.size();
        const CpuTicks cpu0 = cpu_ticks(program.pid());
        const auto t0 = SteadyClock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const CpuTicks cpu1 = cpu_ticks(program.pid());
        const double wall_s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
        const std::size_t to = recorder.size();
        const bool mic_still_heard = heard(1000.0, 0.05);

        const auto y = recorder.samples(from, to);
        int gaps = 0;
        std::size_t gap_samples = 0, run = 0;
        for (const float v : y) {
            if (std::fabs(v) < 0.01f) {
                if (++run == 16) ++gaps;
            } else {
                if (run >= 16) gap_samples += run;
                run = 0;
            }
        }
        const double tick_s = 1.0 / double(sysconf(_SC_CLK_TCK));
        std::printf("span: %.1f s wall, %.1f s recorded (%zu samples expected at 48 kHz)\n", wall_s,
                    double(y.size()) / RATE_HZ, std::size_t(wall_s * RATE_HZ));
        std::printf("cpu_whole_process: %.1f %% of one core (%.2f s cpu)\n",
                    100.0 * double(cpu1.total - cpu0.total) * tick_s / wall_s,
                    double(cpu1.total - cpu0.total) * tick_s);
        for (const auto& [name, ticks] : cpu1.by_thread) {
            const auto before = cpu0.by_thread.find(name);
            const long long d = ticks - (before == cpu0.by_thread.end() ? 0 : before->second);
            if (d > 0)
                std::printf("  thread %-16s %.2f %%\n", name.c_str(), 100.0 * double(d) * tick_s / wall_s);
        }
        std::printf("gaps: %d in %.1f s (%.1f ms of silence); per minute: %.1f\n", gaps,
                    double(y.size()) / RATE_HZ, gap_samples * 1000.0 / RATE_HZ,
                    gaps * 60.0 / (double(y.size()) / RATE_HZ));
        std::printf("microphone still heard at the end: %s\n", mic_still_heard ? "yes" : "no");
        std::printf("program stderr: %s\n", slurp(dir / "err.txt").c_str());

        program.signal(SIGTERM);
        const auto code = program.wait_for(10s);
        std::printf("program exit: %d\n", code ? *code : -1);
        if (!code || *code != 0) status = 1;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
