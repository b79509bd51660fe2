// The --render command run as the built program: what it writes, and what it leaves on failure.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include "decode/decode_file.h"
#include "support/child.h"
#include "support/signal.h"
#include "support/wav_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs tunevox with args (paths from TempDir need no quoting beyond single quotes); exit code.
int run_tunevox(const std::vector<std::string>& args) {
    EXPECT_TRUE(fs::exists(TUNEVOX_BINARY)) << "build the tunevox target first";
    std::string command = "'" TUNEVOX_BINARY "'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A 2 s stereo 440 Hz tone at 44.1 kHz, left and right alike.
fs::path write_tone(const test_support::TempDir& dir) {
    const auto tone = test_support::sine(440.0, 44100, 2 * 44100);
    std::vector<float> interleaved;
    for (float v : tone) interleaved.insert(interleaved.end(), {v, v});
    const auto path = dir / "tone.wav";
    EXPECT_TRUE(test_support::write_wav(path, interleaved, 2, 44100, test_support::WavFormat::Float32));
    return path;
}

std::vector<fs::path> files_in(const fs::path& dir) {
    std::vector<fs::path> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    return names;
}

TEST(RenderCommand, writes_a_float_wav_of_the_stretched_song) {
    struct Case {
        std::vector<std::string> options;
        std::uint32_t rate;
        std::size_t frames;  // exactly 1 ÷ (speed × tempo) times the 2 s source, at the output rate
        double pitch_hz;
    };
    const Case cases[] = {
        {{}, 44100, 88200, 440.0},
        {{"--tempo", "0.8", "--key", "3", "--rate", "48000"}, 48000, 120000, 440.0 * std::pow(2.0, 0.25)},
        {{"--speed", "1.5"}, 44100, 58800, 660.0},
        {{"--tempo", "0.5"}, 44100, 176400, 440.0},
        {{"--tempo", "2"}, 44100, 44100, 440.0},
    };
    test_support::TempDir dir;
    const auto input = write_tone(dir);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.options));
        const auto output = dir / "out.wav";
        std::vector<std::string> args = {"--render", input.string(), output.string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(run_tunevox(args), 0);

        // The header says IEEE float, two channels, 32 bits, at the chosen rate.
        std::ifstream raw(output, std::ios::binary);
        unsigned char h[36] = {};
        raw.read(reinterpret_cast<char*>(h), sizeof h);
        EXPECT_EQ(h[20] | h[21] << 8, 3);   // format tag
        EXPECT_EQ(h[22] | h[23] << 8, 2);   // channels
        EXPECT_EQ(h[34] | h[35] << 8, 32);  // bits per sample
        auto decoded = decode_file(output);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->sample_rate, c.rate);
        EXPECT_EQ(decoded->frames(), c.frames);
        const auto mid = decoded->frames() / 2;
        // Half a second of a steady tone: the zero-crossing count is good to a few mHz.
        EXPECT_NEAR(test_support::zero_crossing_frequency(decoded->left.data() + mid - c.rate / 4, c.rate / 2,
                                                          c.rate),
                    c.pitch_hz, 0.05);
        EXPECT_EQ(decoded->left, decoded->right);
        EXPECT_EQ(files_in(dir.path()).size(), 2u);  // no temporary left beside the output
        fs::remove(output);
    }
}

// A 330 Hz tone in the middle (both channels alike, as a lead voice is mixed) over a 550 Hz tone
// in the left channel only: --vocal-reduction takes out the first and keeps the second where it was.
TEST(RenderCommand, vocal_reduction_takes_out_the_centre_and_keeps_the_side) {
    test_support::TempDir dir;
    const auto centre = test_support::sine(330.0, 44100, 3 * 44100, 0.3f);
    const auto side = test_support::sine(550.0, 44100, 3 * 44100, 0.3f);
    std::vector<float> interleaved;
    for (std::size_t i = 0; i < centre.size(); ++i)
        interleaved.insert(interleaved.end(), {centre[i] + side[i], centre[i]});
    const auto input = dir / "mix.wav";
    ASSERT_TRUE(test_support::write_wav(input, interleaved, 2, 44100, test_support::WavFormat::Float32));
    struct Case {
        const char* amount;
        double centre_db;  // level of the 330 Hz tone in the right channel, relative to the input
    };
    for (const Case c : {Case{"0", 0.0}, Case{"1", -30.0}, Case{"0.5", -6.0}}) {
        SCOPED_TRACE(c.amount);
        const auto output = dir / "out.wav";
        ASSERT_EQ(run_tunevox({"--render", input.string(), output.string(), "--vocal-reduction", c.amount}),
                  0);
        auto decoded = decode_file(output);
        ASSERT_TRUE(decoded) << decoded.error();
        ASSERT_EQ(decoded->frames(), centre.size());
        // One second from the middle: the right channel holds the centre tone alone, the left
        // minus the right holds the side tone alone (the reduction never touches L − R).
        const std::size_t from = 44100, n = 44100;
        const double right_db = 20.0 * std::log10(test_support::rms(decoded->right.data() + from, n) /
                                                  test_support::rms(centre.data() + from, n));
        if (c.centre_db < -20.0)
            EXPECT_LT(right_db, c.centre_db);
        else
            EXPECT_NEAR(right_db, c.centre_db, 1.0);
        double worst_side = 0.0;
        for (std::size_t i = from; i < from + n; ++i)
            worst_side =
                std::max(worst_side, double(std::fabs(decoded->left[i] - decoded->right[i] - side[i])));
        EXPECT_LT(worst_side, 1e-4);
        fs::remove(output);
    }
}

// Files whose header claims an absurd sample rate. The decoder may refuse them (exit 2); whatever it
// accepts must render without a crash (it used to end in SIGSEGV, exit 139).
TEST(RenderCommand, absurd_source_rates_never_crash) {
    test_support::TempDir dir;
    // A 111-byte Sun .au: 24-byte header (16-bit big-endian PCM, mono, 268,435,456 Hz) and 87 bytes of data.
    const auto au = dir / "absurd.au";
    {
        std::vector<unsigned char> bytes = {'.', 's', 'n', 'd', 0,  0, 0, 24, 0, 0, 0, 87,
                                            0,   0,   0,   3,   16, 0, 0, 0,  0, 0, 0, 1};
        for (int i = 0; i < 87; ++i) bytes.push_back((unsigned char)(i * 37));
        std::ofstream(au, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), 111);
    }
    // Half a second of a tone written as if it were sampled at 20 MHz.
    const auto wav = dir / "absurd.wav";
    const auto tone = test_support::sine(440.0, 44100, 22050);
    ASSERT_TRUE(test_support::write_wav(wav, tone, 1, 20000000));
    for (const auto& input : {au, wav}) {
        SCOPED_TRACE(input.filename().string());
        const int code =
            run_tunevox({"--render", input.string(), (dir / "out.wav").string(), "--rate", "48000"});
        EXPECT_TRUE(code == 0 || code == 2) << "exit " << code;
    }
}

TEST(RenderCommand, failures_exit_with_2_and_leave_no_output) {
    test_support::TempDir dir;
    const auto input = write_tone(dir);
    const auto output = (dir / "out.wav").string();
    const std::vector<std::vector<std::string>> cases = {
        {"--render", input.string(), output, "--speed", "abc"},
        {"--render", input.string(), output, "--tempo", "0"},
        {"--render", input.string(), output, "--key"},
        {"--render", input.string(), output, "--pitch", "2"},
        {"--render", input.string(), output, "--vocal-reduction", "1.5"},
        {"--render", input.string(), output, "--vocal-reduction", "-0.1"},
        {"--render", input.string()},
        {"--render", (dir / "missing.mp3").string(), output},
        {"--render", input.string(), (dir / "no such folder" / "out.wav").string()},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(run_tunevox(args), 2);
        EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"tone.wav"});
    }
}

TEST(RenderCommand, inputs_that_never_end_are_refused_at_once) {
    // A named pipe with no writer (its open would wait for ever) and /dev/zero (endless zeros), each
    // named like a song.
    test_support::TempDir dir;
    const auto pipe = dir / "pipe.mp3";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto zero = dir / "zero.mp3";
    fs::create_symlink("/dev/zero", zero);
    for (const auto& input : {pipe, zero}) {
        SCOPED_TRACE(input.filename().string());
        EXPECT_EQ(run_tunevox({"--render", input.string(), (dir / "out.wav").string()}), 2);
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
    }
}

long status_kb(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

TEST(RenderCommand, a_stop_signal_ends_the_decode_and_leaves_no_output) {
    // Two and a half hours of silence at 8 kHz in a few kilobytes of FLAC: its decode alone takes
    // 576 MB. The signal comes once the decode is well under way (the program holds 200 MB, more than
    // it takes to start even under the sanitizers), and the render must end there, long before that.
    test_support::TempDir dir;
    const auto input = dir / "long.flac";
    ASSERT_EQ(
        std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i anullsrc=r=8000:cl=mono "
                     "-t 9000 -c:a flac -frame_size 65535 '" +
                     input.string() + "'")
                        .c_str()),
        0);
    const std::string output = (dir / "out.wav").string();
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        std::vector<std::string> args = {TUNEVOX_BINARY, "--render", input.string(), output};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);

        const bool decoding = test_support::eventually([&] { return status_kb(pid, "VmRSS") > 200 * 1024; },
                                                       std::chrono::seconds(20));
        ::kill(pid, sig);
        int status = 0;
        rusage usage{};
        pid_t done = 0;
        for (int i = 0; i < 1500 && done == 0; ++i) {  // at most 30 s
            done = ::wait4(pid, &status, WNOHANG, &usage);
            if (done == 0) {
                struct timespec ts {
                    0, 20'000'000
                };
                nanosleep(&ts, nullptr);
            }
        }
        if (done == 0) {
            ::kill(pid, SIGKILL);
            ::wait4(pid, &status, 0, &usage);
            FAIL() << "still running 30 s after the signal";
        }
        ASSERT_TRUE(decoding) << "the decode never began";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
        EXPECT_LT(usage.ru_maxrss, 400 * 1024) << "kB: the decode went on after the signal";
        EXPECT_EQ(files_in(dir.path()), std::vector<fs::path>{"long.flac"});
    }
}

}  // namespace
