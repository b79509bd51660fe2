// The recorder's writer: it lines the voice up by the measured latency, writes valid FLAC files with
// the song's tags, keeps what reached the disk when the disk fails or the folder goes away, and never
// makes the audio thread wait, even when the disk stalls for two seconds.

#include "record/recording.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "decode/decode_file.h"
#include "engine/output_mixer.h"
#include "record/take_aligner.h"
#include "support/child.h"
#include "support/pulse_sandbox.h"
#include "support/wav_writer.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t RATE = 48000;

// Plays the output mixer's part towards the tap for takes whose frames a test makes up: copies
// frames while the take is requested and marks every buffer as a finished callback.
struct FakeMixer {
    explicit FakeMixer(std::shared_ptr<RecordTap> tap_in) : tap(std::move(tap_in)), producer(tap->ring) {
        tap->buffer_frames.store(512);
    }
    // One callback of frames.size() frames.
    void callback(const std::vector<RecordFrame>& frames) {
        const std::uint32_t take = tap->request.load(std::memory_order_acquire);
        if (take != 0)
            for (const RecordFrame& f : frames)
                if (producer.push(f)) tap->refused.fetch_add(1);
        tap->active.store(take, std::memory_order_release);
        tap->callbacks.fetch_add(1, std::memory_order_release);
    }
    // Callbacks until the writer has let go (stop() was called before).
    void finish(Recording& recording) {
        while (!recording.wait_done(5ms)) callback({});
    }

    std::shared_ptr<RecordTap> tap;
    RingProducer<RecordFrame> producer;
};

TakeInfo take_info(const std::filesystem::path& folder) {
    TakeInfo info;
    info.folder = folder;
    info.title = "노래/제목: 1";
    info.key = 3.0f;
    info.tempo = 0.9f;
    info.speed = 1.0f;
    return info;
}

TakeHooks fixed_latency(double playback_s, double capture_s) {
    TakeHooks hooks;
    hooks.measure_latencies = [=] { return StreamLatencies{playback_s, capture_s}; };
    return hooks;
}

TakeHooks no_server() {
    TakeHooks hooks;
    hooks.measure_latencies = [] { return std::optional<StreamLatencies>(); };
    return hooks;
}

// The total frames a FLAC file's header gives: the low 36 bits of the 8 bytes 18 bytes into it.
std::uint64_t header_total_frames(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    unsigned char header[26] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    std::uint64_t field = 0;
    for (int i = 18; i < 26; ++i) field = (field << 8) | header[i];
    return field & ((std::uint64_t(1) << 36) - 1);
}

}  // namespace

TEST(TakeAligner, pairs_music_frame_j_with_voice_frame_j_plus_the_shift) {
    struct Case {
        std::size_t shift;
    };
    for (Case c : {Case{0}, Case{1}, Case{5}}) {
        SCOPED_TRACE(c.shift);
        TakeAligner aligner;
        aligner.set_shift(c.shift);
        std::vector<float> mix, dry;
        for (int i = 0; i < 20; ++i) {
            RecordFrame f;
            f.music_left = i == 8 ? 0.25f : 0.0f;
            f.music_right = i == 8 ? -0.25f : 0.0f;
            f.voice = i == 8 + int(c.shift) ? 0.5f : 0.0f;
            f.dry = i == 8 + int(c.shift) ? 0.125f : 0.0f;
            aligner.push(f, mix, dry);
        }
        ASSERT_EQ(dry.size(), 20 - c.shift);
        for (std::size_t j = 0; j < dry.size(); ++j) {
            EXPECT_FLOAT_EQ(mix[2 * j], j == 8 ? 0.75f : 0.0f) << j;
            EXPECT_FLOAT_EQ(mix[2 * j + 1], j == 8 ? 0.25f : 0.0f) << j;
            EXPECT_FLOAT_EQ(dry[j], j == 8 ? 0.125f : 0.0f) << j;
        }
    }
}

TEST(TakeFilePath, names_the_take_by_title_and_time_and_never_reuses_a_name) {
    test_support::TempDir dir;
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 16;
    when.tm_hour = 7;
    when.tm_min = 5;
    when.tm_sec = 9;
    when.tm_isdst = -1;
    const auto t = std::chrono::system_clock::from_time_t(std::mktime(&when));
    const auto first = take_file_path(dir.path(), "a/b: c?.", t);
    EXPECT_EQ(first.filename().string(), "a_b_ c_ 2026-12-16 07-05-09.flac");
    std::ofstream(first) << "x";
    EXPECT_EQ(take_file_path(dir.path(), "a/b: c?.", t).filename().string(),
              "a_b_ c_ 2026-12-16 07-05-09 (2).flac");
    EXPECT_EQ(take_file_path(dir.path(), "", t, " 목소리").filename().string(),
              "녹음 2026-12-16 07-05-09 목소리.flac");
}

TEST(TakeFilePath, fits_the_file_system_and_shows_the_title_as_stored) {
    test_support::TempDir dir;
    std::tm when{};
    when.tm_year = 2026 - 1900;
    when.tm_mon = 11;
    when.tm_mday = 16;
    when.tm_hour = 7;
    when.tm_min = 5;
    when.tm_sec = 9;
    when.tm_isdst = -1;
    const auto t = std::chrono::system_clock::from_time_t(std::mktime(&when));
    std::string korean;
    for (int i = 0; i < 90; ++i) korean += "가";  // 270 bytes: more than a file name may have
    struct Case {
        const char* what;
        std::string title;
        std::string start;  // what the name begins with
    };
    const Case cases[] = {
        {"90 Korean characters", korean, std::string(korean, 0, 3 * 70)},
        {"a right-to-left override", "abc\u202Egnp.exe", "abcgnp.exe"},
        {"isolates and marks", "\u2067x\u2069\u200Fy\u061C", "xy"},
        {"control characters, DEL and C1",
         "a\tb\x7f"
         "c\u0085d\ne",
         "abcde"},
        {"bytes that are no UTF-8", "a\xff\xc0\x80z", "a___z"},
        {"only marks", "\u202E\u202C", "녹음"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = take_file_path(dir.path(), c.title, t);
        const std::string name = path.filename().string();
        EXPECT_LE(name.size() + std::string(" (9999)").size(), 255u) << name;
        EXPECT_EQ(name.rfind(c.start, 0), 0u) << name;
        EXPECT_TRUE(name.ends_with(" 2026-12-16 07-05-09.flac")) << name;  // the date is kept whole
        // The file can be made (it used to fail with "File name too long").
        std::ofstream(path) << "x";
        EXPECT_TRUE(std::filesystem::exists(path)) << name;
        // A name taken already still fits with its counter.
        const auto second = take_file_path(dir.path(), c.title, t, " 목소리");
        EXPECT_LE(second.filename().string().size(), 255u);
        std::ofstream(second) << "x";
        EXPECT_TRUE(std::filesystem::exists(second));
    }
    // Cut on a character boundary, never inside one.
    EXPECT_EQ(take_title_for_file("가나다", 8), "가나");
    EXPECT_EQ(take_title_for_file("ab. ", 10), "ab");
}

// The round trip "지연 확인" measured stands in for a server that reports nothing (none, or zeros as
// PipeWire's PulseAudio server does), and only then.
TEST(Recording, a_measured_round_trip_stands_in_for_a_server_that_reports_nothing) {
    struct Case {
        const char* what;
        TakeHooks hooks;
        std::optional<double> round_trip_s;
        std::int64_t shift;  // frames: the mixer's 20 ms voice delay plus the server's part
    };
    const Case cases[] = {
        {"no server, round trip 7.5 ms", no_server(), 0.0075, 1320},
        {"zeros from the server, round trip 7.5 ms", fixed_latency(0.0, 0.0), 0.0075, 1320},
        {"no server, no round trip: half a buffer", no_server(), std::nullopt, 960 + 256},
        {"server figures win over the round trip", fixed_latency(0.012, 0.001), 0.0075, 1328},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        auto tap = std::make_shared<RecordTap>(RATE);
        FakeMixer mixer(tap);
        TakeInfo info = take_info(dir.path());
        info.round_trip_s = c.round_trip_s;
        auto recording = Recording::start(tap, 1, info, c.hooks);
        ASSERT_TRUE(recording) << recording.error();
        std::vector<RecordFrame> buffer(512);
        for (RecordFrame& f : buffer) f.voice_delay_s = 0.020f;
        for (int i = 0; i < 100; ++i) mixer.callback(buffer);
        (*recording)->stop();
        mixer.finish(**recording);
        EXPECT_EQ((*recording)->failure(), std::nullopt);
        EXPECT_EQ((*recording)->shift_frames(), c.shift);
    }
}

TEST(Recording, lines_the_voice_up_by_the_measured_latency_and_tags_the_file) {
    test_support::TempDir dir;
    auto tap = std::make_shared<RecordTap>(RATE);
    FakeMixer mixer(tap);
    TakeInfo info = take_info(dir.path() / "takes");
    info.dry_voice = true;
    // The voice reaches the mixer 20 ms after it was captured; the server holds 12 ms of playback
    // (written and not yet played, on average: half a 512-frame buffer of it is the buffer itself)
    // and 1 ms of capture. The singer sang 20 + 6.67 + 1 ms = 1328 frames before the voice that
    // the mixer heard with a music frame.
    auto recording = Recording::start(tap, 1, info, fixed_latency(0.012, 0.001));
    ASSERT_TRUE(recording) << recording.error();
    constexpr std::size_t SHIFT = 1328, MUSIC_CLICK = 24000, TOTAL = 3 * RATE;
    std::vector<RecordFrame> buffer;
    for (std::size_t i = 0; i < TOTAL; ++i) {
        RecordFrame f;
        f.voice_delay_s = 0.020f;
        if (i == MUSIC_CLICK) f.music_left = f.music_right = 0.3f;
        if (i == MUSIC_CLICK + SHIFT) {
            f.voice = 0.2f;
            f.dry = 0.1f;
        }
        buffer.push_back(f);
        if (buffer.size() == 512) {
            mixer.callback(buffer);
            buffer.clear();
        }
    }
    mixer.callback(buffer);
    (*recording)->stop();
    mixer.finish(**recording);

    EXPECT_EQ((*recording)->failure(), std::nullopt);
    EXPECT_EQ((*recording)->shift_frames(), std::int64_t(SHIFT));
    EXPECT_EQ((*recording)->frames_taken(), TOTAL);
    const auto file = (*recording)->file();
    ASSERT_TRUE(file);
    EXPECT_EQ(file->parent_path(), dir.path() / "takes");
    EXPECT_EQ(file->filename().string().rfind("노래_제목_ 1 ", 0), 0u) << *file;
    auto decoded = decode_file(*file);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->sample_rate, RATE);
    ASSERT_EQ(decoded->frames(), TOTAL - SHIFT);
    EXPECT_EQ((*recording)->frames_written(), TOTAL - SHIFT);
    for (std::size_t j = 0; j < decoded->frames(); ++j) {
        // Both clicks land on the same frame; 24-bit samples.
        const float expected = j == MUSIC_CLICK ? 0.5f : 0.0f;
        ASSERT_NEAR(decoded->left[j], expected, 1e-6f) << j;
        ASSERT_NEAR(decoded->right[j], expected, 1e-6f) << j;
    }
    const auto dry_file = (*recording)->dry_file();
    ASSERT_TRUE(dry_file);
    auto dry = decode_file(*dry_file);
    ASSERT_TRUE(dry) << dry.error();
    ASSERT_EQ(dry->frames(), TOTAL - SHIFT);
    EXPECT_NEAR(dry->left[MUSIC_CLICK], 0.1f, 1e-6f);
    // Players show a take's length from its header.
    EXPECT_EQ(header_total_frames(*file), TOTAL - SHIFT);
    EXPECT_EQ(header_total_frames(*dry_file), TOTAL - SHIFT);

    const auto probe = test_support::run_program(
        {"ffprobe", "-v", "error", "-show_entries", "format_tags", "-of", "default=nw=1", file->string()}, {},
        20s);
    ASSERT_TRUE(probe && probe->first == 0);
    EXPECT_NE(probe->second.find("TAG:TITLE=노래/제목: 1"), std::string::npos) << probe->second;
    EXPECT_NE(probe->second.find("TAG:KEY=+3"), std::string::npos) << probe->second;
    EXPECT_NE(probe->second.find("TAG:TEMPO=90%"), std::string::npos) << probe->second;
}

TEST(Recording, a_full_disk_stops_the_take_and_keeps_a_valid_file_of_what_was_written) {
    test_support::TempDir dir;
    auto tap = std::make_shared<RecordTap>(RATE);
    FakeMixer mixer(tap);
    // Noise barely compresses: 24-bit stereo at 48 kHz is about 270 kB a second, so a 200 kB limit
    // on file sizes stops the take within the first second, as a full disk would.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    std::vector<RecordFrame> frames(2 * RATE);
    for (RecordFrame& f : frames) {
        f.music_left = noise(random);
        f.music_right = noise(random);
    }
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 200 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    auto recording = Recording::start(tap, 1, take_info(dir.path()), no_server());
    ASSERT_TRUE(recording);
    for (std::size_t i = 0; i < frames.size(); i += 512)
        mixer.callback(
            std::vector<RecordFrame>(frames.begin() + std::ptrdiff_t(i),
                                     frames.begin() + std::ptrdiff_t(std::min(i + 512, frames.size()))));
    ASSERT_TRUE(test_support::eventually([&] { return (*recording)->failure().has_value(); }, 20s));
    (*recording)->stop();
    mixer.finish(**recording);
    setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_EQ((*recording)->failure(),
              "녹음 저장 실패 (여기까지 저장됨): " + std::string(std::strerror(EFBIG)));
    const auto file = (*recording)->file();
    ASSERT_TRUE(file);
    EXPECT_LE(std::filesystem::file_size(*file), 200u * 1024u);
    auto decoded = decode_file(*file);
    ASSERT_TRUE(decoded) << decoded.error();
    // Every whole block that reached the disk, and the header says so.
    EXPECT_GT(decoded->frames(), RATE / 4);
    EXPECT_EQ(decoded->frames(), (*recording)->frames_written());
    for (std::size_t j = 0; j < decoded->frames(); ++j) {
        ASSERT_NEAR(decoded->left[j], soft_clip(frames[j].music_left), 1e-6f) << j;
        ASSERT_NEAR(decoded->right[j], soft_clip(frames[j].music_right), 1e-6f) << j;
    }
    // The header's total says so too.
    EXPECT_EQ(header_total_frames(*file), decoded->frames());
}

TEST(Recording, a_removed_folder_stops_the_take_and_writes_it_again_where_it_was) {
    test_support::TempDir dir;
    auto tap = std::make_shared<RecordTap>(RATE);
    FakeMixer mixer(tap);
    auto recording = Recording::start(tap, 1, take_info(dir.path() / "takes"), no_server());
    ASSERT_TRUE(recording);
    RecordFrame tone;
    tone.music_left = tone.music_right = 0.25f;
    const std::vector<RecordFrame> buffer(512, tone);
    for (int i = 0; i < 100; ++i) mixer.callback(buffer);  // about a second
    ASSERT_TRUE(test_support::eventually([&] { return (*recording)->file().has_value(); }, 10s));
    std::filesystem::remove_all(dir.path() / "takes");
    ASSERT_TRUE(test_support::eventually(
        [&] {
            mixer.callback(buffer);
            return (*recording)->failure().has_value();
        },
        10s));
    (*recording)->stop();
    mixer.finish(**recording);
    EXPECT_EQ((*recording)->failure(), "녹음 폴더가 지워져서 녹음을 멈추고 다시 만들어 저장했어요: " +
                                           (dir.path() / "takes").string());
    auto decoded = decode_file(*(*recording)->file());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_GE(decoded->frames(), 100u * 512u);
    EXPECT_NEAR(decoded->left[1000], 0.25f, 1e-6f);
}

TEST(Recording, a_writer_stalled_for_two_seconds_costs_the_audio_thread_nothing_and_loses_no_frame) {
    test_support::TempDir dir;
    auto shared = make_engine_shared();
    auto tap = std::make_shared<RecordTap>(RATE);
    auto [music_tx, music_rx] = make_sample_ring<StereoFrame>(MUSIC_RING_FRAMES);
    auto [voice_tx, voice_rx] = make_sample_ring<float>(VOICE_RING_SAMPLES);
    OutputMixer mixer(shared, std::move(music_rx), std::move(voice_rx), RATE, 2, tap, nullptr);
    shared->playing.store(true);

    TakeHooks hooks = no_server();
    std::atomic<int> stalls{0};
    hooks.before_write = [&] {
        if (stalls++ == 0) std::this_thread::sleep_for(2s);  // a disk that hangs
    };
    auto recording = Recording::start(tap, 1, take_info(dir.path()), hooks);
    ASSERT_TRUE(recording);

    // A device thread at the device's pace: 512 frames every 10.67 ms for 3.5 s, the music ring
    // topped up before each buffer as the worker would.
    std::vector<float> buffer(2 * 512);
    double longest_ms = 0.0;
    std::uint64_t rendered = 0;
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; i < 328; ++i) {
        for (int k = 0; k < 512; ++k) music_tx.push({0.1f, 0.1f});
        const auto t0 = std::chrono::steady_clock::now();
        mixer.render(buffer.data(), buffer.size());
        longest_ms = std::max(
            longest_ms,
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        rendered += 512;
        next += std::chrono::microseconds(10667);
        std::this_thread::sleep_until(next);
    }
    EXPECT_GE(stalls.load(), 1);
    (*recording)->stop();
    while (!(*recording)->wait_done(5ms)) mixer.render(buffer.data(), buffer.size());

    std::printf("longest render while the writer stalled: %.3f ms\n", longest_ms);
    // A render that waited for the writer would take two seconds; 50 ms leaves room for a loaded
    // machine's scheduling.
    EXPECT_LT(longest_ms, 50.0);
    EXPECT_EQ(tap->refused.load(), 0u);
    EXPECT_EQ((*recording)->failure(), std::nullopt);
    EXPECT_EQ((*recording)->frames_taken(), rendered);
    auto decoded = decode_file(*(*recording)->file());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->frames(), rendered);  // no microphone: no shift
}
