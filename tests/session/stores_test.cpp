// The files the program keeps between runs: round trips, strictness (a key given twice, a wrong
// type, a cut-off file), and the atomic replacement when two programs write the same file at once.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto doc = parse_strict_json(c.text);
        EXPECT_EQ(bool(doc), c.readable);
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

TEST(QueueStore, unreadable_documents_are_refused_whole) {
    const char* bad[] = {
        R"({"version": 1, "queue": [{"file": "/a", "file": "/b"}]})",
        R"({"version": 1, "queue": [{"file": "/a", "youtube": "x"}]})",
        R"({"version": 1, "queue": [{"title": "no place"}]})",
        R"({"version": 1, "queue": [{"file": 3}]})",
        R"({"version": 1, "queue": [{"file": "/a", "length_s": "3:00"}]})",
        R"({"version": 1})",
        R"([])",
    };
    for (const char* text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(queue_from_json(text));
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
    auto read = SongMemory::from_json(memory.to_json());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), 1u);
    ASSERT_TRUE(read->find("file 10 20 /a.mp3"));
    EXPECT_TRUE(*read->find("file 10 20 /a.mp3") == s);
    EXPECT_EQ(song_settings_note(s), "키 +3 · 템포 90% · 싱크 -0.50초 · 고른 가사");

    // Out-of-range values are brought into their controls' ranges; a wrong type spoils the file.
    auto clamped = SongMemory::from_json(R"({"songs": [{"song": "s", "key": 40, "tempo": 0.1}]})");
    ASSERT_TRUE(clamped) << clamped.error();
    EXPECT_EQ(clamped->find("s")->key, 12.0f);
    EXPECT_EQ(clamped->find("s")->tempo, 0.5f);
    EXPECT_FALSE(SongMemory::from_json(R"({"songs": [{"song": "s", "key": "+3"}]})"));
    EXPECT_FALSE(SongMemory::from_json(R"({"songs": [{"song": "s", "key": 1, "key": 2}]})"));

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
    s.song_folders = {"/home/나/노래", "/media/usb"};
    auto read = settings_from_json(settings_to_json(s), ProgramSettings{});
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == s);

    auto partial = settings_from_json(R"({"gate_db": -200})", ProgramSettings{});
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->gate_db, -80.0f);
    EXPECT_EQ(partial->bgm_volume, 0.8f);
    EXPECT_FALSE(settings_from_json(R"({"mic_on": 1})", ProgramSettings{}));
    EXPECT_FALSE(settings_from_json(R"({"mic_on": true, "mic_on": false})", ProgramSettings{}));
    for (const char* folders :
         {R"({"song_folders": "/a"})", R"({"song_folders": ["/a", 3]})", R"({"song_folders": [""]})"}) {
        SCOPED_TRACE(folders);
        EXPECT_FALSE(settings_from_json(folders, ProgramSettings{}));
    }
}

TEST(KeptFile, missing_or_cut_off_file_gives_defaults_and_one_line) {
    TempFolder dir;
    ProgramSettings s;
    s.voice_volume = 2.0f;
    const std::string whole = settings_to_json(s);
    const auto parse = [](const std::string& text) { return settings_from_json(text, ProgramSettings{}); };

    ASSERT_TRUE(write_file_atomically(dir.path() / "settings.json", whole));
    auto read = read_kept_file<ProgramSettings>(dir.path() / "settings.json", "설정", parse);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->voice_volume, 2.0f);

    for (std::size_t cut : {std::size_t(0), std::size_t(1), whole.size() / 2, whole.size() - 3}) {
        SCOPED_TRACE(cut);
        std::ofstream(dir.path() / "cut.json", std::ios::binary) << whole.substr(0, cut);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(read_kept_file<ProgramSettings>(dir.path() / "cut.json", "설정", parse));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find("설정"), std::string::npos);
    }
    testing::internal::CaptureStderr();
    EXPECT_FALSE(read_kept_file<ProgramSettings>(dir.path() / "none.json", "설정", parse));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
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
