// The files the program keeps between runs: round trips, strictness (a key given twice, a wrong
// type, a cut-off file), and the atomic replacement when two programs write the same file at once.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "platform/atomic_file.h"
#include "platform/config_dirs.h"
#include "session/file_saver.h"
#include "session/kept_file.h"
#include "session/program_settings.h"
#include "session/queue_store.h"
#include "session/song_memory.h"
#include "session/strict_json.h"

namespace fs = std::filesystem;

namespace {

class TempFolder {
  public:
    TempFolder() {
        char name[] = "/tmp/tunevox-session-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The readers without the count of what they skipped.
tl::expected<std::vector<QueueEntry>, std::string> queue_from_json(std::string_view text) {
    Skipped skipped;
    return queue_from_json(text, skipped);
}
tl::expected<ProgramSettings, std::string> settings_from_json(std::string_view text,
                                                              const ProgramSettings& base) {
    Skipped skipped;
    return settings_from_json(text, base, skipped);
}
tl::expected<SongMemory, std::string> songs_from_json(std::string_view text) {
    Skipped skipped;
    return SongMemory::from_json(text, skipped);
}

// The names in dir that start with prefix.
std::vector<std::string> names_starting(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(StrictJson, refuses_a_key_given_twice_at_any_depth_and_trailing_text) {
    struct Case {
        const char* text;
        bool readable;
    };
    const Case cases[] = {
        {R"({"a": 1, "b": {"a": 2}})", true},
        {R"([{"a": 1}, {"a": 2}])", true},
        {R"({"a": 1, "a": 1})", false},
        {R"({"x": {"a": 1, "a": 2}})", false},
        {R"({"x": [{"k": 1, "k": 2}]})", false},
        {R"({"a": 1} )", true},
        {R"({"a": 1} x)", false},
        {R"({"a": 1)", false},
        {"", false},
        {R"({"a\nb": 1, "a\nb": 2})", false},  // the message stays one line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = parse_strict_json(c.text);
        EXPECT_EQ(bool(doc), c.readable);
        if (!doc) EXPECT_EQ(doc.error().find('\n'), std::string::npos) << doc.error();
        if (!doc) {
            EXPECT_FALSE(doc.error().empty());
        }
    }
}

TEST(QueueStore, round_trip_keeps_the_current_song_first_then_the_list) {
    SongQueue queue;
    queue.reserve_file("/노래/첫 곡.mp3", "첫 곡", 185.5);
    queue.reserve_video("dQw4w9WgXcQ", "영상 \"곡\"");
    queue.reserve_file("/노래/셋.flac", "셋");
    ASSERT_EQ(queue.begin_next({}), NextStep::play);
    auto read = queue_from_json(queue_to_json(queue));
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 3u);
    EXPECT_EQ((*read)[0].path, "/노래/첫 곡.mp3");
    EXPECT_EQ((*read)[0].length_s, std::optional<double>(185.5));
    EXPECT_EQ((*read)[1].source, QueueSource::youtube);
    EXPECT_EQ((*read)[1].video_id, "dQw4w9WgXcQ");
    EXPECT_EQ((*read)[1].title, "영상 \"곡\"");
    EXPECT_FALSE((*read)[1].length_s);
    EXPECT_EQ((*read)[2].title, "셋");
}

TEST(QueueStore, unreadable_documents_are_refused_whole_and_bad_entries_skipped_one_by_one) {
    const char* refused[] = {
        R"({"version": 1, "queue": [{"file": "/a", "file": "/b"}]})",  // the strict reader's rule
        R"({"version": 1})",
        R"([])",
        R"({"version": 1, "queue": {"file": "/a"}})",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(queue_from_json(text));
    }
    struct Case {
        const char* text;
        std::size_t entries;
        std::size_t skipped;
    };
    const Case salvaged[] = {
        {R"({"queue": [{"file": "/a", "youtube": "x"}, {"file": "/b"}]})", 1, 1},
        {R"({"queue": [{"title": "no place"}, {"youtube": "x"}]})", 1, 1},
        {R"({"queue": [{"file": 3}, 7, {"file": ""}, {"file": "/c"}]})", 1, 3},
        // A wrong title or length loses only that field.
        {R"({"queue": [{"file": "/a", "length_s": "3:00"}, {"file": "/b", "title": 5}]})", 2, 2},
    };
    for (const Case& c : salvaged) {
        SCOPED_TRACE(c.text);
        Skipped skipped;
        auto read = queue_from_json(c.text, skipped);
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->size(), c.entries);
        EXPECT_EQ(skipped.count, c.skipped);
        EXPECT_FALSE(skipped.first.empty());
    }
}

TEST(SongMemoryStore, round_trip_and_limits) {
    SongMemory memory;
    SongSettings s;
    s.key = 3;
    s.tempo = 0.9f;
    s.lyrics_offset = -0.5f;
    LrcHit hit;
    hit.track_name = "노래";
    hit.duration = 201.0;
    hit.synced_lyrics = "[00:01.00]하나\n";
    s.lyrics_hit = hit;
    memory.remember("file 10 20 /a.mp3", s);
    memory.remember("youtube abc", SongSettings{});  // default settings are not kept
    SongSettings scored;  // a best score alone is worth keeping
    scored.best_score = 87;
    memory.remember("youtube sung", scored);
    auto read = songs_from_json(memory.to_json());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), 2u);
    EXPECT_EQ(read->find("youtube sung")->best_score, std::optional<int>(87));
    ASSERT_TRUE(read->find("file 10 20 /a.mp3"));
    EXPECT_TRUE(*read->find("file 10 20 /a.mp3") == s);
    EXPECT_EQ(song_settings_note(s), "키 +3 · 템포 90% · 싱크 -0.50초 · 고른 가사");

    // The vocal reduction alone is worth keeping: a song with its singer on it.
    SongSettings vocal;
    vocal.vocal_reduction = 0.8f;
    memory.remember("youtube sung", vocal);
    auto with_vocal = songs_from_json(memory.to_json());
    ASSERT_TRUE(with_vocal) << with_vocal.error();
    ASSERT_TRUE(with_vocal->find("youtube sung"));
    EXPECT_EQ(with_vocal->find("youtube sung")->vocal_reduction, 0.8f);
    EXPECT_EQ(with_vocal->find("file 10 20 /a.mp3")->vocal_reduction, 0.0f);
    EXPECT_EQ(song_settings_note(vocal), "목소리 줄이기 80%");

    // Out-of-range values are brought into their controls' ranges (also ones no float holds); a
    // wrong type loses only its field; a key given twice spoils the document.
    auto clamped = songs_from_json(
        R"({"songs": [{"song": "s", "key": 40, "tempo": 0.1, "speed": 1e300, "vocal_reduction": 2}]})");
    ASSERT_TRUE(clamped) << clamped.error();
    EXPECT_EQ(clamped->find("s")->vocal_reduction, 1.0f);
    EXPECT_EQ(clamped->find("s")->key, 12.0f);
    EXPECT_EQ(clamped->find("s")->tempo, 0.5f);
    EXPECT_EQ(clamped->find("s")->speed, 1.5f);
    Skipped skipped;
    auto typed = SongMemory::from_json(
        R"({"songs": [{"song": "s", "key": "+3", "tempo": 0.9, "lyrics_hit": {"trackName": 1, "duration": 3}}]})",
        skipped);
    ASSERT_TRUE(typed) << typed.error();
    ASSERT_TRUE(typed->find("s"));
    EXPECT_EQ(typed->find("s")->key, 0.0f);
    EXPECT_EQ(typed->find("s")->tempo, 0.9f);
    ASSERT_TRUE(typed->find("s")->lyrics_hit);
    EXPECT_EQ(typed->find("s")->lyrics_hit->duration, std::optional<double>(3.0));
    EXPECT_EQ(skipped.count, 2u);
    EXPECT_FALSE(songs_from_json(R"({"songs": [{"song": "s", "key": 1, "key": 2}]})"));

    // The newest entry of a song wins; a newer default one forgets it.
    auto twice = songs_from_json(
        R"({"songs": [{"song": "a", "key": 1}, {"song": "b", "key": 2}, {"song": "a", "key": 3},
                      {"song": "b", "key": 0}]})");
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->size(), 1u);
    EXPECT_EQ(twice->find("a")->key, 3.0f);

    // The oldest songs go first beyond the limit.
    SongMemory many;
    SongSettings k;
    k.key = 1;
    for (std::size_t i = 0; i < SongMemory::MAX_SONGS + 5; ++i) many.remember("song " + std::to_string(i), k);
    EXPECT_EQ(many.size(), SongMemory::MAX_SONGS);
    EXPECT_FALSE(many.find("song 4"));
    EXPECT_TRUE(many.find("song 5"));
}

TEST(SongMemoryStore, a_file_is_known_by_path_size_and_time) {
    TempFolder dir;
    const fs::path song = dir.path() / "곡.wav";
    std::ofstream(song) << "1234";
    auto first = song_key_for_file(song);
    ASSERT_TRUE(first);
    EXPECT_EQ(song_key_for_file(song), first);
    std::ofstream(song) << "12345";  // edited: another size
    EXPECT_NE(song_key_for_file(song), first);
    EXPECT_FALSE(song_key_for_file(dir.path() / "없는 곡.wav"));
    EXPECT_EQ(song_key_for_video("abc"), "youtube abc");
}

TEST(ProgramSettingsStore, round_trip_missing_keys_and_wrong_types) {
    ProgramSettings s;
    s.output_device = "USB 헤드셋";
    s.bgm_volume = 1.2f;
    s.mic_on = true;
    s.append_inst = false;
    s.echo_cancel = true;  // off by default; a choice of on must survive the round trip
    s.pitch_guide = false;
    s.score_level = "hard";
    s.song_folders = {"/home/나/노래", "/media/usb"};
    auto read = settings_from_json(settings_to_json(s), ProgramSettings{});
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == s);

    auto partial = settings_from_json(R"({"gate_db": -200})", ProgramSettings{});
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->gate_db, -80.0f);
    EXPECT_EQ(partial->bgm_volume, 0.8f);
    // A field of the wrong type keeps the base's value; the others are read.
    Skipped skipped;
    auto typed =
        settings_from_json(R"({"mic_on": 1, "gate_db": -30, "input_device": 5})", ProgramSettings{}, skipped);
    ASSERT_TRUE(typed);
    EXPECT_FALSE(typed->mic_on);
    EXPECT_EQ(typed->gate_db, -30.0f);
    EXPECT_EQ(skipped.count, 2u);
    EXPECT_EQ(skipped.first, "\"input_device\" is not a text");
    EXPECT_FALSE(partial->echo_cancel);  // a file from before the canceller keeps it off
    auto wrong = settings_from_json(R"({"echo_cancel": "on"})", ProgramSettings{});
    ASSERT_TRUE(wrong);
    EXPECT_FALSE(wrong->echo_cancel);  // a wrong type keeps the default
    auto level = settings_from_json(R"({"score_level": "expert"})", ProgramSettings{});
    ASSERT_TRUE(level);
    EXPECT_EQ(level->score_level, "normal");  // not one of the levels: the default stays
    EXPECT_FALSE(settings_from_json(R"({"mic_on": true, "mic_on": false})", ProgramSettings{}));
    EXPECT_FALSE(settings_from_json(R"([1, 2])", ProgramSettings{}));
    for (const char* folders :
         {R"({"song_folders": "/a"})", R"({"song_folders": ["/a", 3]})", R"({"song_folders": [""]})"}) {
        SCOPED_TRACE(folders);
        Skipped skipped;
        auto read = settings_from_json(folders, ProgramSettings{}, skipped);
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->song_folders.empty());  // the wrong list is skipped, the rest read
        EXPECT_EQ(skipped.count, 1u);
    }
}

// The PipeWire latency is kept as one of the offered cycle lengths: a file edited by hand, or
// written by a build that offered others, comes back as the nearest one.
TEST(ProgramSettingsStore, latency_keeps_to_the_offered_choices) {
    ProgramSettings s;
    s.latency_frames = 256;
    ASSERT_TRUE(settings_from_json(settings_to_json(s), ProgramSettings{}));
    EXPECT_EQ(settings_from_json(settings_to_json(s), ProgramSettings{})->latency_frames, 256u);
    EXPECT_EQ(ProgramSettings{}.latency_frames, 128u);
    const std::pair<const char*, unsigned> cases[] = {{"64", 64},    {"100", 128}, {"300", 256},
                                                      {"1024", 512}, {"-5", 64},   {"1e9", 512}};
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        auto read = settings_from_json(std::string(R"({"latency_frames": )") + text + "}", ProgramSettings{});
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->latency_frames, want);
    }
    // A wrong type keeps the default.
    auto wrong = settings_from_json(R"({"latency_frames": "128"})", ProgramSettings{});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->latency_frames, 128u);
}

TEST(KeptFile, a_cut_off_file_is_moved_aside_and_a_missing_one_says_nothing) {
    TempFolder dir;
    ProgramSettings s;
    s.voice_volume = 2.0f;
    const std::string whole = settings_to_json(s);
    const auto parse = [](const std::string& text, Skipped& skipped) {
        return settings_from_json(text, ProgramSettings{}, skipped);
    };

    std::vector<std::string> notices;
    ASSERT_TRUE(write_file_atomically(dir.path() / "settings.json", whole));
    auto read = read_kept_file<ProgramSettings>(dir.path() / "settings.json", "설정", parse, notices);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->voice_volume, 2.0f);
    EXPECT_TRUE(notices.empty());

    for (std::size_t cut : {std::size_t(0), std::size_t(1), whole.size() / 2, whole.size() - 3}) {
        SCOPED_TRACE(cut);
        const fs::path folder = dir.path() / std::to_string(cut);
        fs::create_directories(folder);
        std::ofstream(folder / "settings.json", std::ios::binary) << whole.substr(0, cut);
        notices.clear();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(read_kept_file<ProgramSettings>(folder / "settings.json", "설정", parse, notices));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(
            notices[0].rfind("설정: 파일을 읽을 수 없어서 기본값으로 시작해요 (원래 파일은 옮겨 두었어요: "
                             "settings.json.bad-",
                             0),
            0u)
            << notices[0];
        // Moved aside whole, so the next save cannot overwrite it.
        EXPECT_FALSE(fs::exists(folder / "settings.json"));
        const auto kept = names_starting(folder, "settings.json.bad-");
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_text(folder / kept[0]), whole.substr(0, cut));
    }
    notices.clear();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_kept_file<ProgramSettings>(dir.path() / "none.json", "설정", parse, notices));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // the first run has no file: no fault
    EXPECT_TRUE(notices.empty());
}

// 500 remembered songs and one field of the wrong type: every good song stays, the window is told
// once, and the original bytes stay beside the file (which the next save rewrites).
TEST(KeptFile, one_bad_field_among_many_songs_keeps_the_others_and_a_copy) {
    TempFolder dir;
    SongMemory memory;
    SongSettings k;
    for (int i = 0; i < 500; ++i) {
        k.key = float(i % 12 + 1);
        memory.remember("song " + std::to_string(i), k);
    }
    std::string text = memory.to_json();
    const std::size_t at = text.find("\"tempo\": 1.0");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 12, "\"tempo\": \"빠르게\"");
    const fs::path file = dir.path() / "songs.json";
    std::ofstream(file, std::ios::binary) << text;

    std::vector<std::string> notices;
    testing::internal::CaptureStderr();
    auto read = read_kept_file<SongMemory>(
        file, "곡 기억", [](const std::string& t, Skipped& s) { return SongMemory::from_json(t, s); },
        notices);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 500u);  // it used to be 0, and the next save wrote 1
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].rfind("곡 기억: 읽을 수 없는 항목 1개를 건너뛰었어요 (원래 파일은 따로 두었어요: "
                               "songs.json.bad-",
                               0),
              0u)
        << notices[0];
    EXPECT_NE(err.find("\"tempo\" is not a number"), std::string::npos) << err;
    EXPECT_EQ(read_text(file), text);  // still in place for a start without a save in between
    const auto kept = names_starting(dir.path(), "songs.json.bad-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text(dir.path() / kept[0]), text);

    // A second damaged start in the same second keeps both originals.
    notices.clear();
    testing::internal::CaptureStderr();
    read_kept_file<SongMemory>(
        file, "곡 기억", [](const std::string& t, Skipped& s) { return SongMemory::from_json(t, s); },
        notices);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(names_starting(dir.path(), "songs.json.bad-").size(), 2u);
}

// Only a regular file of a size ours can have is read: a pipe in its place does not hold the start,
// and a huge file is set aside unread.
TEST(KeptFile, a_pipe_or_a_huge_file_is_not_read) {
    TempFolder dir;
    ASSERT_EQ(::mkfifo((dir.path() / "queue.json").c_str(), 0600), 0);
    KeptBytes pipe = read_kept_bytes(dir.path() / "queue.json");
    EXPECT_EQ(pipe.fault, KeptFault::unreadable);
    EXPECT_NE(pipe.detail.find("not a regular file"), std::string::npos);

    std::ofstream(dir.path() / "big.json", std::ios::binary) << std::string(4097, ' ');
    KeptBytes big = read_kept_bytes(dir.path() / "big.json", 4096);
    EXPECT_EQ(big.fault, KeptFault::unreadable);
    EXPECT_TRUE(big.bytes.empty());
    EXPECT_EQ(read_kept_bytes(dir.path() / "big.json", 4097).fault, KeptFault::none);
    EXPECT_EQ(read_kept_bytes(dir.path() / "none.json").fault, KeptFault::missing);
}

// A run killed during a save leaves its temporary file; the next start removes it, and only it.
TEST(AtomicFile, the_sweep_removes_temporaries_of_writers_that_are_gone) {
    TempFolder dir;
    // A process id that is surely gone: a child that has been reaped.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string dead = std::to_string(gone), alive = std::to_string(::getpid());
    const std::vector<std::pair<std::string, bool>> files = {
        {".songs.json.tmp." + dead + ".0", true},       // its writer was killed
        {".settings.json.tmp." + alive + ".3", false},  // being written by a live program
        {".songs.json.tmp.x.0", false},                 // not one of ours
        {"songs.json", false},
        {"songs.json.bad-20261218-050000", false},
        {".notes.tmp." + dead, false},  // no counter: not ours
    };
    for (const auto& [name, _] : files) std::ofstream(dir.path() / name) << std::string(1000, 'x');
    EXPECT_EQ(sweep_stale_temporaries(dir.path()), 1);
    for (const auto& [name, swept] : files) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fs::exists(dir.path() / name), !swept);
    }
    // A day-old one goes even if its process id is in use again.
    fs::last_write_time(dir.path() / (".settings.json.tmp." + alive + ".3"),
                        fs::file_time_type::clock::now() - std::chrono::hours(25));
    EXPECT_EQ(sweep_stale_temporaries(dir.path()), 1);
    EXPECT_EQ(sweep_stale_temporaries(dir.path() / "none"), 0);
}

TEST(AtomicFile, two_programs_writing_at_once_leave_one_whole_file_and_the_last_write_wins) {
    TempFolder dir;
    const fs::path target = dir.path() / "state" / "queue.json";
    // Two documents of different lengths, so a torn file would be neither.
    const std::string a = std::string(200000, 'a') + "\n";
    const std::string b = std::string(70000, 'b') + "\n";
    constexpr int ROUNDS = 200;
    pid_t writers[2];
    for (int w = 0; w < 2; ++w) {
        writers[w] = ::fork();
        ASSERT_GE(writers[w], 0);
        if (writers[w] == 0) {
            for (int i = 0; i < ROUNDS; ++i)
                if (!write_file_atomically(target, w == 0 ? a : b)) ::_exit(1);
            ::_exit(0);
        }
    }
    // Meanwhile every read sees one whole document.
    int reads = 0, torn = 0;
    for (bool running = true; running;) {
        int status = 0;
        running =
            ::waitpid(writers[0], &status, WNOHANG) == 0 || ::waitpid(writers[1], &status, WNOHANG) == 0;
        if (auto bytes = read_whole_file(target)) {
            ++reads;
            if (*bytes != a && *bytes != b) ++torn;
        }
    }
    for (pid_t pid : writers) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_GT(reads, 0);
    EXPECT_EQ(torn, 0);
    const std::string left = read_text(target);
    EXPECT_TRUE(left == a || left == b);
    // No temporary file is left behind.
    int files = 0;
    for (const auto& entry : fs::directory_iterator(target.parent_path())) files += entry.is_regular_file();
    EXPECT_EQ(files, 1);

    // One after the other, the later write is what stays.
    ASSERT_TRUE(write_file_atomically(target, a));
    ASSERT_TRUE(write_file_atomically(target, b));
    EXPECT_EQ(read_text(target), b);
}

TEST(FileSaver, writes_the_newest_bytes_and_flushes_when_dropped) {
    TempFolder dir;
    const fs::path p = dir.path() / "cfg" / "settings.json";
    {
        FileSaver saver;
        for (int i = 0; i < 100; ++i) saver.save(p, std::string(1, 'v').append(std::to_string(i)));
        saver.flush();
        EXPECT_EQ(read_text(p), "v99");
        saver.save(p, "last");
    }
    EXPECT_EQ(read_text(p), "last");
}

TEST(FileSaver, a_failed_write_is_reported_once_for_the_window) {
    TempFolder dir;
    std::ofstream(dir.path() / "blocker") << "a file where the folder should be";
    FileSaver saver;
    EXPECT_FALSE(saver.take_failure());
    testing::internal::CaptureStderr();
    saver.save(dir.path() / "blocker" / "settings.json", "{}");
    saver.flush();
    testing::internal::GetCapturedStderr();
    const auto failure = saver.take_failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->rfind("저장하지 못했어요: cannot create ", 0), 0u) << *failure;
    EXPECT_FALSE(saver.take_failure());  // said once
    saver.save(dir.path() / "settings.json", "{}");
    saver.flush();
    EXPECT_FALSE(saver.take_failure());
}

TEST(ConfigDirs, follow_xdg_then_home) {
    struct Case {
        const char* config_home;
        const char* state_home;
        const char* home;
        const char* config;
        const char* state;
    };
    const Case cases[] = {
        {"/x/cfg", "/x/st", "/h", "/x/cfg/tunevox", "/x/st/tunevox"},
        {nullptr, nullptr, "/h", "/h/.config/tunevox", "/h/.local/state/tunevox"},
        {"relative", "", "/h", "/h/.config/tunevox", "/h/.local/state/tunevox"},
    };
    const auto set = [](const char* name, const char* value) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    };
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        set("XDG_CONFIG_HOME", c.config_home);
        set("XDG_STATE_HOME", c.state_home);
        set("HOME", c.home);
        EXPECT_EQ(app_config_dir(), c.config);
        EXPECT_EQ(app_state_dir(), c.state);
    }
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
    ::setenv("HOME", old_home.c_str(), 1);
}
