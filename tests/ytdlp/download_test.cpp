/*
 * Checks download_audio against a fake yt-dlp that writes to its -o path, which lies in a
 * .download- work folder inside the cache; the finished file then sits in the cache as an .m4a, so
 * a later call returns it without starting a process. Progress lines tagged tunevox-progress
 * become whole percents, and an id or page address becomes a cache name and an address for yt-dlp.
 * Two calls for one video share one run, and a cancel or a stall ends the child and clears every
 * partial file.
 */
#include "ytdlp/download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <signal.h>

#include "platform/app_dirs.h"
#include "support/wav_writer.h"
#include "ytdlp/fake_ytdlp.h"

namespace {

namespace fs = std::filesystem;
using ytdlp_test::FakeYtdlp;
using ytdlp_test::ScopedEnv;

// Writes "audio of <last argument>" to the path after "-o", as yt-dlp writes the download there.
const std::string WRITE_OUTPUT =
    "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done; "
    "for a in \"$@\"; do last=\"$a\"; done; printf 'audio of %s' \"$last\" > \"$out\"";

// Every test gets its own data folder and video host.
class DownloadAudio : public ::testing::Test {
  protected:
    test_support::TempDir dir;
    ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").string()};
    // Watch addresses are built on this host; nothing has to answer there, since the fake only
    // prints the address it is given.
    ScopedEnv video_host{"TUNEVOX_VIDEO_URL", std::string("http://127.0.0.1:9")};
    fs::path cache = dir / "data" / "tunevox" / "cache";
};

TEST_F(DownloadAudio, downloads_once_then_serves_the_cache_without_a_process) {
    FakeYtdlp fake(
        dir / "bin",
        "echo '[download] Destination: x'; echo 'tunevox-progress  12.5%'; echo 'tunevox-progress NA'; "
        "echo 'tunevox-progress Unknown %'; echo 'tunevox-progress 100.0%'; " +
            WRITE_OUTPUT);
    std::vector<int> percents;
    // 12.5% gives 12 and 100.0% gives 100, while NA, Unknown % and the Destination line give no
    // percent.
    auto file = download_audio(fake.path(), "dQw4w9WgXcQ", [&](int percent) { percents.push_back(percent); });
    ASSERT_TRUE(file.has_value()) << file.error();
    EXPECT_EQ(*file, cache / "dQw4w9WgXcQ.m4a");
    EXPECT_EQ(ytdlp_test::read_file(*file), "audio of http://127.0.0.1:9/watch?v=dQw4w9WgXcQ");
    EXPECT_EQ(percents, (std::vector<int>{12, 100}));
    std::vector<std::string> args = fake.args();
    // yt-dlp writes into a folder of its own inside the cache, gone once the file is in place.
    ASSERT_EQ(args.size(), 13u);
    const fs::path written = args[10];
    EXPECT_EQ(written.filename(), "dQw4w9WgXcQ.m4a");
    EXPECT_EQ(written.parent_path().parent_path(), cache);
    EXPECT_TRUE(written.parent_path().filename().string().starts_with(".download-"));
    EXPECT_FALSE(fs::exists(written.parent_path()));
    // The work folder's name differs from run to run, so it is masked before the exact comparison.
    args[10] = "<work>";
    const std::vector<std::string> expected = {"--ignore-config",
                                               "--encoding",
                                               "utf-8",
                                               "--no-playlist",
                                               "-f",
                                               "bestaudio[ext=m4a]/140",
                                               "--newline",
                                               "--progress-template",
                                               "download:tunevox-progress %(progress._percent_str)s",
                                               "-o",
                                               "<work>",
                                               "--",
                                               "http://127.0.0.1:9/watch?v=dQw4w9WgXcQ"};
    EXPECT_EQ(args, expected);
    // The fake writes "unset" when PYTHONIOENCODING is absent, so the child ran without that
    // variable.
    EXPECT_EQ(fake.python_io_encoding(), "unset");

    auto again = download_audio(fake.path(), "dQw4w9WgXcQ");
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *file);
    // Still one run: the second call found the cached file.
    EXPECT_EQ(fake.runs(), 1);
}

TEST_F(DownloadAudio, hostile_ids_stay_inside_the_cache_folder) {
    FakeYtdlp fake(dir / "bin", WRITE_OUTPUT);
    struct Case {
        std::string id;
        std::string file_name;
        std::string watch_query;
    };
    // File names turn each byte outside the allowed set into _: "../../escape" gives six
    // underscores before escape, and the Korean word's six UTF-8 bytes plus the space and & give
    // eight before v_x. The watch query percent-encodes byte by byte but keeps dots.
    const Case cases[] = {
        {"../../escape", "______escape.m4a", "..%2F..%2Fescape"},
        {"a/b", "a_b.m4a", "a%2Fb"},
        {"..", "__.m4a", ".."},
        {"노래 &v=x", "________v_x.m4a", "%EB%85%B8%EB%9E%98%20%26v%3Dx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto file = download_audio(fake.path(), c.id);
        ASSERT_TRUE(file.has_value()) << file.error();
        EXPECT_EQ(*file, cache / c.file_name);
        // Canonical paths resolve .. and links, so this checks where the file really lies.
        EXPECT_EQ(fs::canonical(*file).parent_path(), fs::canonical(cache));
        EXPECT_EQ(fake.args().back(), "http://127.0.0.1:9/watch?v=" + c.watch_query);
    }
    EXPECT_FALSE(fs::exists(dir / "escape.m4a"));
    EXPECT_FALSE(fs::exists(dir / "data" / "escape.m4a"));
}

TEST_F(DownloadAudio, reports_failures_and_a_missing_file) {
    FakeYtdlp no_file(dir / "no-file", "echo 'tunevox-progress 100.0%'; exit 0");
    FakeYtdlp failing(dir / "failing", "echo 'ERROR: [youtube] x: Video unavailable' >&2; exit 1");
    struct Case {
        fs::path program;
        std::string message;
    };
    // An exit of 0 with no output file, a failing run whose last standard-error line becomes the
    // message, and a program that does not exist, reported with the system text for ENOENT.
    const Case cases[] = {
        {no_file.path(), "받은 파일을 찾을 수 없어요"},
        {failing.path(), "yt-dlp 오류: ERROR: [youtube] x: Video unavailable"},
        {dir / "missing", std::string("yt-dlp 실행 실패: ") + std::strerror(ENOENT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto file = download_audio(c.program, "video1");
        ASSERT_FALSE(file.has_value());
        EXPECT_EQ(file.error(), c.message);
        EXPECT_FALSE(fs::exists(cache / "video1.m4a"));
    }
}

TEST_F(DownloadAudio, two_downloads_of_one_video_run_yt_dlp_once) {
    // The fake takes a while, so without a guard the second call would start a second process.
    FakeYtdlp fake(dir / "bin", "sleep 0.3; " + WRITE_OUTPUT);
    tl::expected<fs::path, std::string> first, second;
    std::thread other([&] { first = download_audio(fake.path(), "same"); });
    second = download_audio(fake.path(), "same");
    other.join();
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(*first, *second);
    // Both calls got the same path from a single process, so the second did not start a run of its
    // own while the first was still going.
    EXPECT_EQ(fake.runs(), 1);
}

TEST_F(DownloadAudio, other_sites_use_their_page_and_a_cache_name_of_their_own) {
    FakeYtdlp fake(dir / "bin", WRITE_OUTPUT);
    struct Case {
        YtHit hit;
        std::string file_name;
        std::string address;
    };
    // Other sites get the extractor name, lowercased with : turned into _, then a dot and the
    // cleaned id: Weird:Site and z give weird_site.z.m4a. The page address goes to yt-dlp only
    // when it is a web address; otherwise the watch address on the video host is used.
    const Case cases[] = {
        {YtHit{"abc", "t", "", {}, "https://vimeo.com/abc", "Vimeo"}, "vimeo.abc.m4a",
         "https://vimeo.com/abc"},
        // The same id on YouTube keeps the plain name, so the two never share a file.
        {YtHit{"abc", "t", "", {}, "https://www.youtube.com/watch?v=abc", "Youtube"}, "abc.m4a",
         "https://www.youtube.com/watch?v=abc"},
        {YtHit{"x/y", "t", "", {}, "http://127.0.0.1:9/x/y.m4a", "Generic"}, "generic.x_y.m4a",
         "http://127.0.0.1:9/x/y.m4a"},
        // A page address that is not a web address is never handed on.
        {YtHit{"z", "t", "", {}, "-o/etc/x", "Weird:Site"}, "weird_site.z.m4a",
         "http://127.0.0.1:9/watch?v=z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file_name);
        auto file = download_audio(YtdlpRun{fake.path(), std::nullopt, nullptr, {}}, c.hit);
        ASSERT_TRUE(file.has_value()) << file.error();
        EXPECT_EQ(*file, cache / c.file_name);
        EXPECT_EQ(fake.args().back(), c.address);
        EXPECT_EQ(ytdlp_test::read_file(*file), "audio of " + c.address);
    }
}

// What a stopped download leaves: nothing but the cache folder itself.
std::vector<fs::path> cache_entries(const fs::path& cache) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::recursive_directory_iterator(cache)) entries.push_back(entry.path());
    return entries;
}

TEST_F(DownloadAudio, cancel_and_stall_end_the_child_and_leave_no_temporary_file) {
    // Like yt-dlp, the fake writes a partial file next to the output, then hangs.
    const std::string hang =
        "out=; prev=; for a in \"$@\"; do [ \"$prev\" = -o ] && out=\"$a\"; prev=\"$a\"; done; "
        "printf partial > \"$out.part\"; echo 'tunevox-progress  3.0%'; echo $$ > '" +
        (dir / "pid").string() + "'; sleep 30";
    // The pid file is written after the .part file and the 3% line, so once it exists the child is
    // mid-download.
    FakeYtdlp fake(dir / "bin", hang);
    YtHit hit;
    hit.id = "stuck";
    struct Case {
        std::string name;
        bool cancel;
        std::string message;
    };
    const Case cases[] = {
        {"cancel", true, YTDLP_CANCELLED},
        {"stall", false, "1초 동안 아무것도 받지 못해 다운로드를 멈췄어요. 다시 시도해 주세요"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the pid file makes the canceller wait for this case's child, not for the
        // previous one's.
        fs::remove(dir / "pid");
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        std::thread canceller([&] {
            // In the stall case nothing cancels: the child prints once, then stays silent past the
            // one-second limit passed below.
            if (!c.cancel) return;
            while (!fs::exists(dir / "pid")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            cancel->store(true);
        });
        std::vector<int> percents;
        const auto started = std::chrono::steady_clock::now();
        auto file = download_audio(
            YtdlpRun{fake.path(), std::nullopt, cancel, {}}, hit, [&](int p) { percents.push_back(p); },
            std::chrono::seconds(1));
        canceller.join();
        ASSERT_FALSE(file.has_value());
        EXPECT_EQ(file.error(), c.message);
        // Well under the fake's 30-second sleep, so the child was ended instead of waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
        EXPECT_EQ(percents, std::vector<int>{3});
        // The .part file and the work folder are both gone.
        EXPECT_EQ(cache_entries(cache), std::vector<fs::path>{});
        const pid_t child = static_cast<pid_t>(std::stol(ytdlp_test::read_file(dir / "pid")));
        // Signal 0 only probes; ESRCH means no such process exists, so the child was ended and
        // reaped.
        EXPECT_TRUE(::kill(child, 0) != 0 && errno == ESRCH) << "the fake yt-dlp still runs";
    }
}

}  // namespace
