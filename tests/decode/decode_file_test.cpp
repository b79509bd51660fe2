#include "decode/decode_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/signal.h"
#include "support/wav_writer.h"

namespace {

using test_support::TempDir;
using test_support::WavFormat;
using test_support::write_wav;

// Runs the ffmpeg command line tool quietly; fixtures in compressed formats come from it.
bool ffmpeg(const std::string& args) {
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args;
    return std::system(cmd.c_str()) == 0;
}

// Single-quoted for the shell; the temporary paths hold no quotes.
std::string quoted(const std::filesystem::path& p) {
    std::string q = "'";
    q += p.string();
    q += '\'';
    return q;
}

std::vector<char> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::filesystem::path& p, const std::vector<char>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::vector<char> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<char> bytes(n);
    for (char& b : bytes) b = char(rng() & 0xFF);
    return bytes;
}

// One second of stereo test tone at 44.1 kHz: 440 Hz on the left, 660 Hz on the right, encoded with
// the given ffmpeg codec options.
bool make_stereo_tone(const std::filesystem::path& out, const std::string& codec_args, double seconds = 1.0) {
    const std::string d = std::to_string(seconds);
    return ffmpeg("-f lavfi -i sine=f=440:r=44100:d=" + d + " -f lavfi -i sine=f=660:r=44100:d=" + d +
                  " -filter_complex '[0:a][1:a]amerge=inputs=2' " + codec_args + " " + quoted(out));
}

// A Sun .au file of 16-bit big-endian PCM: its 24-byte header states the rate, the channel count and
// the data size (which may claim far more than follows), then `frames` frames of a quiet ramp.
std::vector<char> au_file(std::uint32_t rate_hz, std::uint32_t channels, std::uint32_t stated_data_bytes,
                          std::size_t frames) {
    std::vector<char> bytes;
    auto put32 = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(char((v >> shift) & 0xFF));
    };
    put32(0x2E736E64);         // ".snd"
    put32(24);                 // offset of the data
    put32(stated_data_bytes);  // what the header claims
    put32(3);                  // 16-bit linear PCM
    put32(rate_hz);
    put32(channels);
    for (std::size_t i = 0; i < frames * channels; ++i) {
        const auto s = static_cast<std::uint16_t>(std::int16_t(i % 64) * 16);
        bytes.push_back(char(s >> 8));
        bytes.push_back(char(s & 0xFF));
    }
    return bytes;
}

long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(in, line))
        if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
    return -1;
}

// How far decode_file(path) raised the peak of `key` in /proc/self/status (VmPeak: the address
// space, reserved memory counting even if it is never touched; VmHWM: resident memory), in kB;
// measured in a forked child, whose peak starts at its size at the fork. -1 when the measurement
// failed or, with must_decode, the file did not decode.
long peak_growth_kb(const std::filesystem::path& path, const char* key, bool must_decode) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        close(fds[0]);
        const long before = status_kb(key);
        const auto track = decode_file(path);
        const long growth = track || !must_decode ? status_kb(key) - before : -1;
        const bool sent = write(fds[1], &growth, sizeof growth) == ssize_t(sizeof growth);
        _exit(sent ? 0 : 1);
    }
    close(fds[1]);
    long growth = -1;
    if (read(fds[0], &growth, sizeof growth) != ssize_t(sizeof growth)) growth = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return growth;
}

long address_space_growth_kb(const std::filesystem::path& path) {
    return peak_growth_kb(path, "VmPeak", true);
}

bool all_finite(const std::vector<float>& v) {
    for (float s : v)
        if (!std::isfinite(s)) return false;
    return true;
}

TEST(DecodeFile, pcm_wav_yields_its_first_two_channels) {
    struct Case {
        int channels;
    };
    const Case cases[] = {{1}, {2}, {3}, {6}};
    constexpr std::uint32_t RATE = 44100;
    constexpr std::size_t FRAMES = 4410;
    for (const Case& c : cases) {
        SCOPED_TRACE("channels " + std::to_string(c.channels));
        TempDir dir;
        // Channel k carries its own tone, so a swapped or mixed channel shows in the samples.
        std::vector<std::vector<float>> chans;
        for (int k = 0; k < c.channels; ++k)
            chans.push_back(test_support::sine(200.0 + 150.0 * k, RATE, FRAMES));
        std::vector<float> interleaved;
        for (std::size_t i = 0; i < FRAMES; ++i)
            for (int k = 0; k < c.channels; ++k) interleaved.push_back(chans[k][i]);
        const auto path = dir / "tone.wav";
        ASSERT_TRUE(write_wav(path, interleaved, c.channels, RATE));

        const auto track = decode_file(path);
        ASSERT_TRUE(track.has_value()) << track.error();
        EXPECT_EQ(track->sample_rate, RATE);
        ASSERT_EQ(track->left.size(), FRAMES);
        ASSERT_EQ(track->right.size(), FRAMES);
        const auto& expect_right = chans[c.channels >= 2 ? 1 : 0];
        // The writer rounds x·32767 to an integer and the decoder divides by 32768: for |x| ≤ 0.5 the
        // two differ by at most 1/32768.
        const float tol = 1.0f / 32768.0f + 1e-7f;
        for (std::size_t i = 0; i < FRAMES; ++i) {
            ASSERT_NEAR(track->left[i], chans[0][i], tol) << "frame " << i;
            ASSERT_NEAR(track->right[i], expect_right[i], tol) << "frame " << i;
        }
        if (c.channels == 1) {
            EXPECT_EQ(track->right, track->left);
        }
    }
}

TEST(DecodeFile, non_finite_float_samples_become_silence) {
    TempDir dir;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Stereo, interleaved; out-of-range finite values pass unchanged.
    const std::vector<float> in = {0.25f, nan, inf, -0.5f, -inf, 1.5f, -0.75f, 0.125f};
    ASSERT_TRUE(write_wav(dir / "f.wav", in, 2, 48000, WavFormat::Float32));
    const auto track = decode_file(dir / "f.wav");
    ASSERT_TRUE(track.has_value()) << track.error();
    EXPECT_EQ(track->sample_rate, 48000u);
    EXPECT_EQ(track->left, (std::vector<float>{0.25f, 0.0f, 0.0f, -0.75f}));
    EXPECT_EQ(track->right, (std::vector<float>{0.0f, -0.5f, 1.5f, 0.125f}));
}

TEST(DecodeFile, content_decides_whatever_the_name) {
    TempDir dir;
    const auto tone = test_support::sine(440.0, 22050, 2205);
    ASSERT_TRUE(write_wav(dir / "source.wav", tone, 1, 22050));
    const auto bytes = read_bytes(dir / "source.wav");
    const std::string names[] = {"song.wav",  "song.WAV", "noextension", ".hidden",         "a.b.c.wav",
                                 "wrong.mp3", "dot.",     "...",         "bad\xff.\xfe\xff"};
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        write_bytes(dir / name, bytes);
        const auto track = decode_file(dir / name);
        ASSERT_TRUE(track.has_value()) << track.error();
        EXPECT_EQ(track->left.size(), tone.size());
        EXPECT_EQ(track->sample_rate, 22050u);
    }
}

TEST(DecodeFile, extension_hint_comes_from_the_last_dot_after_the_first_character) {
    // Headerless signed-linear audio ("sln", 8 kHz mono 16-bit) has nothing to probe: FFmpeg takes it
    // only on the extension hint, so whether a name yields a hint shows in the result.
    TempDir dir;
    const auto raw = random_bytes(16000, 3);
    struct Case {
        const char* name;
        bool has_hint;
    };
    const Case cases[] = {{"voice.sln", true}, {"voice.wav.sln", true}, {"voice", false},
                          {".sln", false},     {"voice.sln.", false},   {"voice.sln\xff", false},
                          {"v\xff.sln", true}, {"dir.sln/voice", false}};
    std::filesystem::create_directory(dir / "dir.sln");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(dir / c.name, raw);
        const auto track = decode_file(dir / c.name);
        if (c.has_hint) {
            ASSERT_TRUE(track.has_value()) << track.error();
            EXPECT_EQ(track->sample_rate, 8000u);
            EXPECT_EQ(track->left.size(), raw.size() / 2);
        } else {
            ASSERT_FALSE(track.has_value());
            EXPECT_EQ(track.error().rfind("지원하지 않는 파일 형식이에요: ", 0), 0u) << track.error();
        }
    }
}

TEST(DecodeFile, decodes_common_codecs_with_and_without_extension) {
    struct Case {
        const char* file;
        const char* codec_args;
        std::uint32_t rate;
    };
    const Case cases[] = {
        {"t.wav", "-c:a pcm_s24le", 44100},     {"t.aiff", "-c:a pcm_s16be", 44100},
        {"t.flac", "-c:a flac", 44100},         {"t.mp3", "-c:a libmp3lame -b:a 128k", 44100},
        {"t.m4a", "-c:a aac -b:a 128k", 44100}, {"t.caf", "-c:a alac", 44100},
        {"t.ogg", "-c:a libvorbis", 44100},     {"t.opus", "-c:a libopus -b:a 96k", 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        ASSERT_TRUE(make_stereo_tone(dir / c.file, c.codec_args));
        std::filesystem::copy_file(dir / c.file, dir / "noextension");
        for (const char* name : {c.file, "noextension"}) {
            SCOPED_TRACE(name);
            const auto track = decode_file(dir / name);
            ASSERT_TRUE(track.has_value()) << track.error();
            EXPECT_EQ(track->sample_rate, c.rate);
            ASSERT_EQ(track->left.size(), track->right.size());
            // One second plus the codec's priming and padding, which stay in the track (at most a few
            // thousand frames for these codecs).
            const double length_s = track->length_s();
            EXPECT_GE(length_s, 0.99);
            EXPECT_LE(length_s, 1.1);
            ASSERT_TRUE(all_finite(track->left) && all_finite(track->right));
            // The middle half avoids the codec's fade-in; 2 Hz covers the scan step and lossy coding.
            const std::size_t n = track->left.size();
            const double fl =
                test_support::peak_frequency(track->left.data() + n / 4, n / 2, c.rate, 300.0, 800.0, 1.0);
            const double fr =
                test_support::peak_frequency(track->right.data() + n / 4, n / 2, c.rate, 300.0, 800.0, 1.0);
            EXPECT_NEAR(fl, 440.0, 2.0);
            EXPECT_NEAR(fr, 660.0, 2.0);
        }
    }
}

TEST(DecodeFile, takes_the_audio_track_behind_a_video_track) {
    TempDir dir;
    const auto path = dir / "clip.mkv";
    ASSERT_TRUE(
        ffmpeg("-f lavfi -i testsrc=d=1:s=64x48:r=10 -f lavfi -i sine=f=440:r=44100:d=1 "
               "-map 0:v -map 1:a -c:v mpeg4 -c:a flac " +
               quoted(path)));
    const auto track = decode_file(path);
    ASSERT_TRUE(track.has_value()) << track.error();
    EXPECT_EQ(track->left.size(), 44100u);
}

TEST(DecodeFile, songs_with_a_cover_picture_decode) {
    // The picture is a stream of its own, which stream probing leaves alone (no image decoder runs).
    TempDir dir;
    ASSERT_TRUE(ffmpeg("-f lavfi -i color=s=16x16 -frames:v 1 " + quoted(dir / "cover.png")));
    const char* cases[] = {"c.mp3", "c.m4a", "c.flac"};
    for (const char* file : cases) {
        SCOPED_TRACE(file);
        const auto path = dir / file;
        ASSERT_TRUE(ffmpeg("-f lavfi -i sine=f=440:r=44100:d=1 -i " + quoted(dir / "cover.png") +
                           " -map 0:a -map 1:v -c:v png -disposition:v attached_pic " + quoted(path)));
        const auto track = decode_file(path);
        ASSERT_TRUE(track.has_value()) << track.error();
        EXPECT_GE(track->length_s(), 0.99);
        EXPECT_LE(track->length_s(), 1.1);
    }
}

TEST(DecodeFile, damaged_files_keep_what_decodes_without_a_message) {
    struct Case {
        const char* file;
        const char* codec_args;
        bool truncate;  // else 2 % of the bytes, in the middle, are overwritten with random bytes
        double min_ratio, max_ratio;  // decoded length against the undamaged file's
    };
    // Truncated at half the bytes: about half the song stays (an m4a loses a little more at the cut).
    // Corrupted: the damaged packets go, and with them whatever shares their frame or page; an Ogg
    // page of this noise holds about a third of a second, and FFmpeg drops the pages around the damage.
    const Case cases[] = {
        {"t.wav", "-c:a pcm_s16le", true, 0.45, 0.55},
        {"t.mp3", "-c:a libmp3lame", true, 0.45, 0.55},
        {"t.m4a", "-c:a aac -movflags +faststart", true, 0.45, 0.55},
        {"t.mp3", "-c:a libmp3lame", false, 0.9, 1.0},
        {"t.m4a", "-c:a aac", false, 0.9, 1.0},
        {"t.flac", "-c:a flac", false, 0.85, 1.0},
        {"t.ogg", "-c:a libvorbis", false, 0.6, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.truncate ? " truncated" : " corrupted"));
        TempDir dir;
        const auto path = dir / c.file;
        // Noise keeps the bitrate up, so the damage spans several packets rather than most of one.
        ASSERT_TRUE(ffmpeg("-f lavfi -i anoisesrc=d=3:c=pink:r=44100:a=0.3 -ac 2 " +
                           std::string(c.codec_args) + " " + quoted(path)));
        const auto full = decode_file(path);
        ASSERT_TRUE(full.has_value()) << full.error();
        auto bytes = read_bytes(path);
        if (c.truncate) {
            bytes.resize(bytes.size() / 2);
        } else {
            const auto garbage = random_bytes(bytes.size() / 50, 7);
            std::copy(garbage.begin(), garbage.end(), bytes.begin() + std::ptrdiff_t(bytes.size() / 2));
        }
        write_bytes(path, bytes);

        const auto track = decode_file(path);
        ASSERT_TRUE(track.has_value()) << track.error();
        ASSERT_EQ(track->left.size(), track->right.size());
        EXPECT_TRUE(all_finite(track->left) && all_finite(track->right));
        const double ratio = double(track->left.size()) / double(full->left.size());
        EXPECT_GE(ratio, c.min_ratio);
        EXPECT_LE(ratio, c.max_ratio);
    }
}

TEST(DecodeFile, failures_have_their_messages) {
    TempDir dir;
    // A WAV header declaring a format tag that no decoder knows.
    auto unknown_tag = read_bytes([&] {
        write_wav(dir / "tmp.wav", test_support::sine(440.0, 8000, 800), 1, 8000);
        return dir / "tmp.wav";
    }());
    unknown_tag[20] = 0x34;
    unknown_tag[21] = 0x12;
    write_bytes(dir / "unknown_tag.wav", unknown_tag);
    ASSERT_TRUE(write_wav(dir / "no_data.wav", {}, 2, 44100));
    write_bytes(dir / "empty.mp3", {});
    write_bytes(dir / "noise.bin", random_bytes(64 * 1024, 1));
    ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc=d=1:s=64x48:r=10 -c:v mpeg4 " + quoted(dir / "video.mkv")));
    // Sonic lossless: the container knows the codec, but FFmpeg has no decoder for it.
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=d=0.3 -strict -2 -c:a sonicls " + quoted(dir / "sonic.mkv")));
    std::filesystem::create_directory(dir / "folder.mp3");

    struct Case {
        const char* file;
        std::string message;
        bool prefix_only;  // the message is the prefix plus a library description
    };
    const std::string cannot_open = "파일을 열 수 없어요: ";
    const std::string bad_format = "지원하지 않는 파일 형식이에요: ";
    const Case cases[] = {
        {"missing.mp3", cannot_open + std::generic_category().message(ENOENT), false},
        {"folder.mp3", cannot_open, true},
        {"empty.mp3", bad_format, true},
        {"noise.bin", bad_format, true},
        {"video.mkv", "오디오 트랙이 없어요", false},
        {"unknown_tag.wav", "오디오 트랙이 없어요", false},
        {"sonic.mkv", "지원하지 않는 코덱이에요 (Opus 등): ", true},
        {"no_data.wav", "소리 데이터를 읽지 못했어요", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto result = decode_file(dir / c.file);
        ASSERT_FALSE(result.has_value());
        if (c.prefix_only) {
            EXPECT_EQ(result.error().rfind(c.message, 0), 0u) << result.error();
            EXPECT_GT(result.error().size(), c.message.size()) << "no description after the prefix";
            EXPECT_EQ(result.error().find('\n'), std::string::npos);
        } else {
            EXPECT_EQ(result.error(), c.message);
        }
    }
}

TEST(DecodeFile, sample_rates_no_device_plays_get_the_format_message) {
    TempDir dir;
    const auto tone = test_support::sine(440.0, 44100, 441);
    struct Case {
        const char* file;
        std::uint32_t rate_hz;
        bool playable;
    };
    const Case wav_cases[] = {
        {"20MHz.wav", 20'000'000, false}, {"7999.wav", 7999, false},     {"384001.wav", 384'001, false},
        {"8000.wav", 8000, true},         {"384000.wav", 384'000, true},
    };
    for (const Case& c : wav_cases) ASSERT_TRUE(write_wav(dir / c.file, tone, 1, c.rate_hz));
    // A 112-byte .au claiming 268,435,456 Hz.
    write_bytes(dir / "huge_rate.au", au_file(268'435'456, 1, 88, 44));
    // A chained Ogg stream whose second link is Vorbis at 6 kHz: the header of the first link is
    // fine, the blocks of the second are not.
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=r=44100:d=0.5 -c:a libvorbis " + quoted(dir / "a.ogg")));
    ASSERT_TRUE(ffmpeg("-f lavfi -i sine=r=6000:d=0.5 -c:a libvorbis " + quoted(dir / "b.ogg")));
    auto chained = read_bytes(dir / "a.ogg");
    const auto second = read_bytes(dir / "b.ogg");
    chained.insert(chained.end(), second.begin(), second.end());
    write_bytes(dir / "chained.ogg", chained);

    std::vector<Case> cases(std::begin(wav_cases), std::end(wav_cases));
    cases.push_back({"huge_rate.au", 268'435'456, false});
    cases.push_back({"chained.ogg", 6000, false});
    const std::string bad_format = "지원하지 않는 파일 형식이에요: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto track = decode_file(dir / c.file);
        if (c.playable) {
            ASSERT_TRUE(track.has_value()) << track.error();
            EXPECT_EQ(track->sample_rate, c.rate_hz);
            EXPECT_EQ(track->left.size(), tone.size());
        } else {
            ASSERT_FALSE(track.has_value()) << "decoded at " << track->sample_rate << " Hz";
            EXPECT_EQ(track.error().rfind(bad_format, 0), 0u) << track.error();
            // The description names the offending rate.
            EXPECT_NE(track.error().find(std::to_string(c.rate_hz)), std::string::npos) << track.error();
            EXPECT_EQ(track.error().find('\n'), std::string::npos);
        }
    }
}

TEST(DecodeFile, reservation_is_bounded_by_what_the_file_can_hold) {
    // An 873-byte .au at 44.1 kHz whose header claims 2.1 GB of samples (3.3 hours): the reservation
    // taken from such a header would be 2 × 2.1 GB.
    TempDir dir;
    const std::size_t frames = (873 - 24) / 4;
    write_bytes(dir / "claims_hours.au", au_file(44100, 2, 2'100'000'000u, frames));
    ASSERT_EQ(std::filesystem::file_size(dir / "claims_hours.au"), 24 + frames * 4);

    const auto track = decode_file(dir / "claims_hours.au");
    ASSERT_TRUE(track.has_value()) << track.error();
    EXPECT_EQ(track->left.size(), frames);
    const long growth_kb = address_space_growth_kb(dir / "claims_hours.au");
    ASSERT_GE(growth_kb, 0) << "measurement failed";
    // FFmpeg's own buffers take a few MB; the claimed duration would take gigabytes.
    EXPECT_LT(growth_kb, 64 * 1024);
}

TEST(DecodeFile, a_header_that_understates_the_length_still_yields_every_frame) {
    // The header claims 100 frames; 20,000 follow, so the track outgrows its reservation several
    // times and every sample must survive the moves.
    TempDir dir;
    const std::size_t frames = 20000;
    write_bytes(dir / "understated.au", au_file(8000, 2, 400, frames));
    const auto track = decode_file(dir / "understated.au");
    ASSERT_TRUE(track.has_value()) << track.error();
    ASSERT_EQ(track->left.size(), frames);
    ASSERT_EQ(track->right.size(), frames);
    EXPECT_FALSE(track->read_error);
    for (std::size_t f = 0; f < frames; ++f) {
        // au_file's ramp, interleaved: left is sample 2f, right 2f + 1.
        ASSERT_EQ(track->left[f], float((2 * f) % 64 * 16) / 32768.0f) << "frame " << f;
        ASSERT_EQ(track->right[f], float((2 * f + 1) % 64 * 16) / 32768.0f) << "frame " << f;
    }
}

TEST(DecodeFile, a_file_that_ends_early_keeps_what_decoded_and_says_so) {
    struct Case {
        const char* file;
        const char* codec_args;
    };
    // Each container states where the stream ends, or the cut splits its last packet: WAV (the
    // last packet comes up short), AIFF and AU (frame count, data size), FLAC (total samples), MP3
    // (frame count in the Xing header), M4A with its index in front (sample table).
    const Case cases[] = {
        {"t.wav", "-c:a pcm_s16le"}, {"t.aiff", "-c:a pcm_s16be"}, {"t.au", "-c:a pcm_s16be"},
        {"t.flac", "-c:a flac"},     {"t.mp3", "-c:a libmp3lame"}, {"t.m4a", "-c:a aac -movflags +faststart"},
    };
    const std::string prefix = "파일을 끝까지 읽지 못했어요: ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        const auto path = dir / c.file;
        ASSERT_TRUE(ffmpeg("-f lavfi -i anoisesrc=d=3:c=pink:r=44100:a=0.3 -ac 2 " +
                           std::string(c.codec_args) + " " + quoted(path)));
        const auto full = decode_file(path);
        ASSERT_TRUE(full.has_value()) << full.error();
        EXPECT_FALSE(full->read_error) << *full->read_error;

        auto bytes = read_bytes(path);
        bytes.resize(bytes.size() * 4 / 10);
        write_bytes(path, bytes);
        const auto cut = decode_file(path);
        ASSERT_TRUE(cut.has_value()) << cut.error();
        const double ratio = double(cut->left.size()) / double(full->left.size());
        EXPECT_GE(ratio, 0.3);
        EXPECT_LE(ratio, 0.45);
        ASSERT_TRUE(cut->read_error);
        EXPECT_EQ(cut->read_error->rfind(prefix, 0), 0u) << *cut->read_error;
        EXPECT_GT(cut->read_error->size(), prefix.size()) << "no description after the prefix";
        EXPECT_EQ(cut->read_error->find('\n'), std::string::npos);
    }
}

TEST(DecodeFile, limits_end_the_decode_with_the_failure_message) {
    // Silence in FLAC blocks of 65,535 frames: minutes of song from a few kilobytes.
    TempDir dir;
    auto silence = [&](const char* name, const char* seconds) {
        const auto path = dir / name;
        EXPECT_TRUE(ffmpeg(std::string("-f lavfi -i anullsrc=r=8000:cl=mono -t ") + seconds +
                           " -c:a flac -frame_size 65535 " + quoted(path)));
        return path;
    };
    const auto one_minute = silence("60s.flac", "60");
    const auto ten_minutes = silence("600s.flac", "600");
    ASSERT_LT(std::filesystem::file_size(ten_minutes), 16 * 1024u);

    struct Case {
        const char* what;
        std::filesystem::path file;
        double max_seconds;
        std::size_t max_track_bytes;
        std::string message;  // empty: decodes
    };
    const Case cases[] = {
        {"the defaults hold ten minutes", ten_minutes, 3.0 * 3600.0, 0, ""},
        {"exactly the length limit", one_minute, 60.0, 0, ""},
        {"one block past the length limit", ten_minutes, 60.0, 0, "디코딩 실패: 곡이 너무 길어요 (최대 1분)"},
        {"a limit in minutes", ten_minutes, 300.0, 0, "디코딩 실패: 곡이 너무 길어요 (최대 5분)"},
        {"a limit in seconds", ten_minutes, 45.0, 0, "디코딩 실패: 곡이 너무 길어요 (최대 45초)"},
        {"exactly the memory limit", one_minute, 3.0 * 3600.0, 60 * 8000 * 8, ""},
        {"past the memory limit", ten_minutes, 3.0 * 3600.0, 1u << 20,
         "디코딩 실패: 곡이 메모리 한도를 넘어요 (최대 1 MB)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DecodeLimits limits;
        limits.max_seconds = c.max_seconds;
        limits.max_track_bytes = c.max_track_bytes;
        const auto track = decode_file(c.file, limits);
        if (c.message.empty()) {
            ASSERT_TRUE(track.has_value()) << track.error();
            EXPECT_EQ(track->frames(), c.file == one_minute ? 480000u : 4800000u);
        } else {
            ASSERT_FALSE(track.has_value()) << track->frames() << " frames";
            EXPECT_EQ(track.error(), c.message);
        }
    }
}

TEST(DecodeFile, a_stop_request_ends_the_decode_at_once) {
    TempDir dir;
    const auto path = dir / "long.flac";
    ASSERT_TRUE(
        ffmpeg("-f lavfi -i anullsrc=r=8000:cl=mono -t 600 -c:a flac -frame_size 65535 " + quoted(path)));
    // Asked before reads and between packets: it answers yes from its fifth question on.
    for (int answer_from : {1, 5}) {
        SCOPED_TRACE("stop from question " + std::to_string(answer_from));
        int asked = 0;
        DecodeLimits limits;
        limits.stop = [&] { return ++asked >= answer_from; };
        const auto track = decode_file(path, limits);
        ASSERT_FALSE(track.has_value());
        EXPECT_EQ(track.error(), "디코딩 실패: 중단했어요");
        // Once told, the decode stops asking and returns; the file holds 74 blocks.
        EXPECT_LE(asked, answer_from + 2);
    }
}

TEST(DecodeFile, only_regular_files_are_read) {
    TempDir dir;
    ASSERT_TRUE(write_wav(dir / "tone.wav", test_support::sine(440.0, 8000, 800), 1, 8000));
    ASSERT_EQ(::mkfifo((dir / "pipe.mp3").c_str(), 0600), 0);
    std::filesystem::create_symlink("/dev/zero", dir / "zero.mp3");
    std::filesystem::create_symlink(dir / "tone.wav", dir / "link.mp3");
    struct Case {
        const char* file;
        bool decodes;
    };
    // A pipe with no writer would block the open for ever, and /dev/zero never ends.
    const Case cases[] = {{"pipe.mp3", false}, {"zero.mp3", false}, {"link.mp3", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto track = decode_file(dir / c.file);
        if (c.decodes) {
            ASSERT_TRUE(track.has_value()) << track.error();
            EXPECT_EQ(track->frames(), 800u);
        } else {
            ASSERT_FALSE(track.has_value());
            EXPECT_EQ(track.error(), "파일을 열 수 없어요: 일반 파일이 아니에요");
        }
    }
}

TEST(DecodeFile, a_tiny_header_claiming_a_huge_tag_costs_no_memory) {
    // 116 bytes: a PCM WAV whose LIST chunk claims 2.7 GB and whose INFO entry claims 1.3 GB; FFmpeg
    // allocated (and zeroed) the entry's claimed size before finding nothing behind it.
    std::vector<char> bytes;
    auto put = [&](const char* tag) { bytes.insert(bytes.end(), tag, tag + 4); };
    auto put32 = [&](std::uint32_t v) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(char((v >> shift) & 0xFF));
    };
    auto put16 = [&](std::uint16_t v) {
        bytes.push_back(char(v & 0xFF));
        bytes.push_back(char(v >> 8));
    };
    put("RIFF");
    put32(0x366);
    put("WAVE");
    put("fmt ");
    put32(16);
    put16(1);  // PCM
    put16(1);  // mono
    put32(8000);
    put32(16000);
    put16(2);
    put16(16);
    put("LIST");
    put32(0xA300001A);
    put("INFO");
    put("ISFT");
    put32(0x505E0000);
    while (bytes.size() < 116) bytes.push_back('\0');
    TempDir dir;
    write_bytes(dir / "claims.wav", bytes);

    const auto result = decode_file(dir / "claims.wav");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().rfind("지원하지 않는 파일 형식이에요: ", 0), 0u) << result.error();
    const long growth_kb = peak_growth_kb(dir / "claims.wav", "VmHWM", false);
    ASSERT_GE(growth_kb, 0) << "measurement failed";
    EXPECT_LT(growth_kb, 96 * 1024);
}

}  // namespace
