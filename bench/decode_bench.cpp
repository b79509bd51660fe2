// decode_file on a 4-minute stereo 44.1 kHz MP3 and AAC (.m4a), timed side by side with the ffmpeg
// command line tool decoding the same file to raw floats, plus the peak memory of decode_file measured
// in a forked child, and the memory and time that a few small hostile files cost it and the tool. The
// test files are made once per run with the ffmpeg tool in a temporary folder.
//
// decode_bench FILE...: instead, for each file given, decode_file (on a thread of its own, as the load
// job runs it) and the ffmpeg tool take turns a few times, and one line per file gives the median CPU
// time of each, the share of ours spent only on making the song's memory resident, the peak memory
// and, last, the ratio of ours to the tool's. CPU time (user + system, page faults included) stays
// meaningful on a busy machine.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "decode/decode_file.h"
#include "platform/huge_pages.h"

extern char** environ;

namespace {

constexpr int SONG_S = 240;
constexpr int RATE = 44100;

std::filesystem::path g_dir;
std::map<std::string, std::vector<double>> g_seconds;      // wall time of each run, by benchmark name
std::map<std::string, std::vector<double>> g_cpu_seconds;  // CPU time (user + system) of each run

const char* const FORMATS[] = {"mp3", "m4a"};

std::filesystem::path song_path(const std::string& ext) {
    return g_dir / ("song." + ext);
}

// Runs a program with its output thrown away; returns the exit status, its peak resident set in kB
// through max_rss_kb and its CPU time through cpu_s.
int run_quiet(const std::vector<std::string>& args, long* max_rss_kb = nullptr, double* cpu_s = nullptr) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0) return -1;
    if (max_rss_kb) *max_rss_kb = usage.ru_maxrss;
    if (cpu_s)
        *cpu_s = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A music-like signal: a bass line and a chord that change every two seconds, a plucked note every
// half second with its own decay, tremolo, and a little noise, different on each side.
bool make_songs() {
    char pattern[] = "/tmp/tunevox-decode-bench-XXXXXX";
    if (!mkdtemp(pattern)) return false;
    g_dir = pattern;
    const std::string f0 = "(55*pow(2,mod(floor(t/2)*7,12)/12))";
    const std::string left = "0.3*sin(2*PI*" + f0 + "*t)+0.12*sin(2*PI*4*" + f0 +
                             "*t)*(0.6+0.4*sin(2*PI*5*t))+0.1*sin(2*PI*5*" + f0 + "*t)+0.15*sin(2*PI*8*" +
                             f0 + "*t)*exp(-8*mod(t,0.5))+0.04*(2*random(0)-1)";
    const std::string right = "0.3*sin(2*PI*" + f0 + "*t+1)+0.12*sin(2*PI*6*" + f0 +
                              "*t)*(0.6+0.4*sin(2*PI*3*t))+0.1*sin(2*PI*3*" + f0 + "*t)+0.15*sin(2*PI*12*" +
                              f0 + "*t)*exp(-6*mod(t+0.25,0.5))+0.04*(2*random(1)-1)";
    // The single quotes keep the expressions' commas from splitting the filter graph.
    const std::string wav = (g_dir / "song.wav").string();
    if (run_quiet({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i",
                   "aevalsrc=exprs='" + left + "|" + right + "':s=" + std::to_string(RATE) +
                       ":d=" + std::to_string(SONG_S),
                   "-c:a", "pcm_s16le", wav}) != 0)
        return false;
    if (run_quiet({"ffmpeg", "-nostdin", "-y", "-i", wav, "-c:a", "libmp3lame", "-b:a", "192k",
                   song_path("mp3").string()}) != 0)
        return false;
    if (run_quiet({"ffmpeg", "-nostdin", "-y", "-i", wav, "-c:a", "aac", "-b:a", "192k",
                   song_path("m4a").string()}) != 0)
        return false;
    std::filesystem::remove(wav);
    return true;
}

// CPU time of the calling thread; decode_file runs on one thread.
double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_decode_file(benchmark::State& state, const char* ext) {
    const auto path = song_path(ext);
    for (auto _ : state) {
        const double cpu_start = thread_cpu_s();
        const auto start = std::chrono::steady_clock::now();
        auto track = decode_file(path);
        const double s = seconds_since(start);
        g_cpu_seconds[std::string("decode_file ") + ext].push_back(thread_cpu_s() - cpu_start);
        if (!track) {
            state.SkipWithError(track.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(track->left.data());
        state.SetIterationTime(s);
        g_seconds[std::string("decode_file ") + ext].push_back(s);
        state.counters["frames"] = double(track->frames());
        state.counters["x_realtime"] = track->length_s() / s;
    }
}

void BM_ffmpeg_cli(benchmark::State& state, const char* ext) {
    const auto path = song_path(ext).string();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        double cpu_s = 0.0;
        const int rc =
            run_quiet({"ffmpeg", "-nostdin", "-i", path, "-f", "f32le", "-y", "/dev/null"}, nullptr, &cpu_s);
        const double s = seconds_since(start);
        g_cpu_seconds[std::string("ffmpeg ") + ext].push_back(cpu_s);
        if (rc != 0) {
            state.SkipWithError("ffmpeg failed");
            return;
        }
        state.SetIterationTime(s);
        g_seconds[std::string("ffmpeg ") + ext].push_back(s);
    }
}

BENCHMARK_CAPTURE(BM_decode_file, mp3, "mp3")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_ffmpeg_cli, mp3, "mp3")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_decode_file, m4a, "m4a")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_ffmpeg_cli, m4a, "m4a")->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

struct PeakMemory {
    long frames = 0;  // -1 when decode_file failed
    long rss_before_kb = 0;
    long hwm_after_kb = 0;
    double seconds = 0.0;    // wall time of decode_file
    char message[200] = {};  // its failure message, cut to fit
};

// Decodes in a forked child, whose high-water mark starts at its resident set at the fork, so the
// difference is what decode_file itself made resident (the finished track included).
bool measure_peak(const std::filesystem::path& path, PeakMemory& out, bool must_decode = true) {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        PeakMemory m;
        m.rss_before_kb = status_kb("VmRSS");
        const auto start = std::chrono::steady_clock::now();
        const auto track = decode_file(path);
        m.seconds = seconds_since(start);
        m.hwm_after_kb = status_kb("VmHWM");
        m.frames = track ? long(track->frames()) : -1;
        if (!track) std::snprintf(m.message, sizeof m.message, "%s", track.error().c_str());
        const ssize_t written = write(fds[1], &m, sizeof m);
        _exit(written == ssize_t(sizeof m) ? 0 : 1);
    }
    close(fds[1]);
    const ssize_t got = read(fds[0], &out, sizeof out);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return got == ssize_t(sizeof out) && (out.frames > 0 || !must_decode);
}

// Small files that decode to far more than their size suggests, or whose header claims gigabytes:
// hours of silence in FLAC blocks of 65,535 frames, and a 116-byte WAV whose INFO entry claims
// 1.3 GB. For each: what decode_file makes of it, its peak memory and time, and the ffmpeg tool's on
// the same file.
void print_hostile_files() {
    struct Hostile {
        const char* name;
        double seconds;  // of silence; 0 for the WAV
    };
    const Hostile files[] = {
        {"silence-45min.flac", 2700.0}, {"silence-7.6h.flac", 27360.0}, {"claims.wav", 0.0}};
    std::printf("\n%-20s %9s %12s %10s %10s %14s %12s  %s\n", "hostile file", "bytes", "frames", "peak MB",
                "ms", "ffmpeg peak MB", "ffmpeg ms", "result");
    for (const Hostile& h : files) {
        const auto path = g_dir / h.name;
        if (h.seconds > 0.0) {
            if (run_quiet({"ffmpeg", "-nostdin", "-y", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t",
                           std::to_string(h.seconds), "-c:a", "flac", "-frame_size", "65535",
                           path.string()}) != 0)
                continue;
        } else {
            std::string b = "RIFF";
            auto put32 = [&](std::uint32_t v) {
                for (int shift = 0; shift < 32; shift += 8) b.push_back(char((v >> shift) & 0xFF));
            };
            put32(0x366);
            b += "WAVEfmt ";
            put32(16);
            put32(0x00010001);  // PCM, mono
            put32(8000);
            put32(16000);
            put32(0x00100002);  // 2 bytes a frame, 16 bits
            b += "LIST";
            put32(0xA300001A);
            b += "INFOISFT";
            put32(0x505E0000);
            b.resize(116, '\0');
            std::ofstream(path, std::ios::binary) << b;
        }
        PeakMemory m;
        if (!measure_peak(path, m, false)) continue;
        long ffmpeg_kb = 0;
        const auto start = std::chrono::steady_clock::now();
        run_quiet({"ffmpeg", "-nostdin", "-i", path.string(), "-f", "f32le", "-y", "/dev/null"}, &ffmpeg_kb);
        const double ffmpeg_s = seconds_since(start);
        std::printf("%-20s %9ju %12ld %10.1f %10.1f %14.1f %12.1f  %s\n", h.name,
                    std::uintmax_t(std::filesystem::file_size(path)), m.frames,
                    double(m.hwm_after_kb - m.rss_before_kb) / 1024.0, m.seconds * 1e3,
                    double(ffmpeg_kb) / 1024.0, ffmpeg_s * 1e3, m.frames > 0 ? "decoded" : m.message);
        std::fflush(stdout);
        std::filesystem::remove(path);
    }
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void print_summary() {
    // Medians of the runs. Wall time is what the user waits for; CPU time is steadier on a busy machine.
    std::printf("\n%-5s %-5s %14s %14s %8s %8s\n", "file", "clock", "decode_file ms", "ffmpeg ms", "ratio",
                "target");
    for (const char* ext : FORMATS) {
        for (const bool cpu : {false, true}) {
            auto& times = cpu ? g_cpu_seconds : g_seconds;
            const double ours = median(times[std::string("decode_file ") + ext]);
            const double theirs = median(times[std::string("ffmpeg ") + ext]);
            if (ours <= 0.0 || theirs <= 0.0) continue;
            std::printf("%-5s %-5s %14.1f %14.1f %8.3f %8s\n", ext, cpu ? "cpu" : "wall", ours * 1e3,
                        theirs * 1e3, ours / theirs, ours / theirs <= 1.2 ? "<= 1.2" : "MISSED");
        }
    }
    std::printf("\n%-5s %10s %12s %12s %10s %14s %8s %14s\n", "file", "frames", "peak MB", "target MB",
                "B/frame", "B/frame-32MB", "met", "ffmpeg peak MB");
    for (const char* ext : FORMATS) {
        PeakMemory m;
        if (!measure_peak(song_path(ext), m)) {
            std::printf("%-5s memory measurement failed\n", ext);
            continue;
        }
        long ffmpeg_kb = 0;
        run_quiet({"ffmpeg", "-nostdin", "-i", song_path(ext).string(), "-f", "f32le", "-y", "/dev/null"},
                  &ffmpeg_kb);
        const double peak_bytes = double(m.hwm_after_kb - m.rss_before_kb) * 1024.0;
        const double target_bytes = 8.0 * double(m.frames) + 32.0 * 1024 * 1024;
        std::printf("%-5s %10ld %12.1f %12.1f %10.2f %14.2f %8s %14.1f\n", ext, m.frames,
                    peak_bytes / 1048576.0, target_bytes / 1048576.0, peak_bytes / double(m.frames),
                    (peak_bytes - 32.0 * 1024 * 1024) / double(m.frames),
                    peak_bytes <= target_bytes ? "yes" : "NO", double(ffmpeg_kb) / 1024.0);
    }
}

constexpr int FILE_ROUNDS = 7;

// CPU time a job thread spends only on making a song of `frames` frames resident: two channels of
// fresh memory, advised and written as decode_file does. The ffmpeg tool never holds the song, so this
// share of decode_file's time has no counterpart in the tool's; on a virtual machine whose host hands
// back freed memory, it is much of the difference on long songs.
double song_memory_cpu_s(std::size_t frames) {
    double cpu_s = 0.0;
    std::thread job([&] {
        const double cpu_start = thread_cpu_s();
        std::vector<float> left;
        std::vector<float> right;
        left.reserve(frames);
        right.reserve(frames);
        advise_huge_pages(left.data(), frames * sizeof(float));
        advise_huge_pages(right.data(), frames * sizeof(float));
        left.resize(frames);
        right.resize(frames);
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
        cpu_s = thread_cpu_s() - cpu_start;
    });
    job.join();
    return cpu_s;
}

struct JobResult {
    double cpu_s = 0.0;
    std::size_t frames = 0;
    std::string error;
};

// Decodes on a thread of its own, as the program's load job does (a thread's allocations come from
// its own heap, which changes what the allocator costs), and measures that thread's CPU time.
JobResult decode_on_job_thread(const std::string& file) {
    JobResult result;
    std::thread job([&] {
        const double cpu_start = thread_cpu_s();
        auto track = decode_file(file);
        result.cpu_s = thread_cpu_s() - cpu_start;
        if (track)
            result.frames = track->frames();
        else
            result.error = track.error();
    });
    job.join();
    return result;
}

// One line per file: frames, median CPU ms of decode_file and of the tool, their ratio last. The two
// take turns so that a change in the machine's load falls on both. Returns false if any file failed.
bool compare_files(const std::vector<std::string>& files) {
    std::printf("%-40s %10s %14s %15s %14s %14s %8s\n", "file", "frames", "decode_file ms", "song memory ms",
                "ffmpeg ms", "peak MB", "ratio");
    bool all_ok = true;
    for (const auto& file : files) {
        std::vector<double> ours;
        std::vector<double> theirs;
        std::vector<double> memory;
        std::size_t frames = 0;
        std::string error;
        for (int round = 0; round < FILE_ROUNDS && error.empty(); ++round) {
            const JobResult job = decode_on_job_thread(file);
            ours.push_back(job.cpu_s);
            if (!job.error.empty()) {
                error = job.error;
                break;
            }
            frames = job.frames;
            double cpu_s = 0.0;
            if (run_quiet({"ffmpeg", "-nostdin", "-i", file, "-f", "f32le", "-y", "/dev/null"}, nullptr,
                          &cpu_s) != 0)
                error = "ffmpeg failed";
            theirs.push_back(cpu_s);
            memory.push_back(song_memory_cpu_s(frames));
        }
        if (!error.empty()) {
            std::printf("%-40s %s\n", file.c_str(), error.c_str());
            all_ok = false;
            continue;
        }
        const double peak_mb = [&] {
            PeakMemory m;
            return measure_peak(file, m) ? double(m.hwm_after_kb - m.rss_before_kb) / 1024.0 : -1.0;
        }();
        const double a = median(ours);
        const double b = median(theirs);
        std::printf("%-40s %10zu %14.1f %15.1f %14.1f %14.1f %8.3f\n", file.c_str(), frames, a * 1e3,
                    median(memory) * 1e3, b * 1e3, peak_mb, a / b);
        std::fflush(stdout);
    }
    return all_ok;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc > 1) {
        // File mode: every argument left after the benchmark library's own options is a file.
        return compare_files(std::vector<std::string>(argv + 1, argv + argc)) ? 0 : 1;
    }
    if (!make_songs()) {
        std::fprintf(stderr, "could not make the test songs with ffmpeg\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    print_summary();
    print_hostile_files();
    benchmark::Shutdown();
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
