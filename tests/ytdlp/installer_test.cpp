/*
 * Checks install_ytdlp and sweep_stale_downloads against a local release host named by
 * TUNEVOX_RELEASES_URL. An install fetches the yt-dlp_linux asset, then the SHA2-256SUMS list,
 * compares the asset's digest with the line for exactly that name, and only on a match replaces
 * the program in the data folder. Every failure keeps the old program and leaves no
 * yt-dlp.download behind. The sweep removes what killed runs left, judged by age.
 */
#include "ytdlp/installer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/http.h"
#include "platform/process.h"
#include "support/local_http_server.h"
#include "support/wav_writer.h"
#include "ytdlp/download.h"
#include "ytdlp/fake_ytdlp.h"

namespace {

namespace fs = std::filesystem;
using test_support::HttpRoute;
using test_support::LocalHttpServer;
using ytdlp_test::read_file;
using ytdlp_test::ScopedEnv;
using ytdlp_test::write_file;

const std::string ASSET_PATH = "/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux";
const std::string SUMS_PATH = "/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS";
// The new and old programs differ in their --version output, so a test can tell which one is in
// place.
const std::string NEW_PROGRAM = "#!/bin/sh\necho 2099.01.01\n";
const std::string OLD_PROGRAM = "#!/bin/sh\necho old\n";

// The digest from the system's sha256sum, independent of the code under test.
std::string sha256_hex(const std::string& bytes) {
    test_support::TempDir dir;
    write_file(dir / "data", bytes);
    auto result = run_process(ProcessRequest{"sha256sum", {(dir / "data").string()}, {}, {}});
    // A non-digest text on failure, so no comparison can match by accident.
    if (!result || result->exit_code != 0) return "sha256sum failed";
    return result->out.substr(0, 64);
}

// A data folder holding an older yt-dlp, and the release host pointed at a server of the test.
class InstallYtdlp : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(folder);
        // Every test starts with the old program, so the check that it survives a failed install
        // has something to compare.
        write_file(folder / "yt-dlp", OLD_PROGRAM);
    }
    void serve(std::vector<HttpRoute> routes) {
        server = std::make_unique<LocalHttpServer>(std::move(routes));
        ASSERT_TRUE(server->started()) << server->error();
        // host is optional because the address exists only after the server has started.
        host.emplace("TUNEVOX_RELEASES_URL", server->base_url());
    }

    test_support::TempDir dir;
    ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").string()};
    fs::path folder = dir / "data" / "tunevox";
    std::unique_ptr<LocalHttpServer> server;
    std::optional<ScopedEnv> host;
};

TEST_F(InstallYtdlp, replaces_the_old_program_with_the_verified_download) {
    // The list also names assets whose names start with ours; only the exact name counts.
    const std::string sums = std::string(64, '0') + "  yt-dlp_linux.zip\n" + std::string(64, '1') +
                             " *yt-dlp_linux_aarch64\n" + sha256_hex(NEW_PROGRAM) + "  yt-dlp_linux\n" +
                             sha256_hex("other") + "  yt-dlp.exe\n";
    // Of the four lines only the third names yt-dlp_linux exactly; the .zip and _aarch64 lines
    // carry digests of all 0s and all 1s, and the * before _aarch64 is sha256sum's binary-mode
    // mark.
    serve({HttpRoute::ok(ASSET_PATH, NEW_PROGRAM), HttpRoute::ok(SUMS_PATH, sums)});

    auto installed = install_ytdlp();
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(*installed, folder / "yt-dlp");
    // The temporary yt-dlp.download no longer exists once the install succeeds.
    EXPECT_FALSE(fs::exists(folder / "yt-dlp.download"));
    auto run = run_process(ProcessRequest{installed->string(), {"--version"}, {}, {}});
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->out, "2099.01.01\n");

    const auto requests = server->requests();
    // Exactly two requests, the asset first and then the checksum list, each with the same user
    // agent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].target, ASSET_PATH);
    EXPECT_EQ(requests[1].target, SUMS_PATH);
    for (const auto& request : requests) EXPECT_EQ(request.user_agent, "tunevox/0.1");
}

TEST_F(InstallYtdlp, failures_delete_the_download_and_keep_the_old_program) {
    struct Case {
        std::string name;
        std::optional<std::string> asset;  // nullopt: 404
        std::optional<std::string> sums;
        std::string message;  // exact, or the beginning when it ends in ": "
    };
    // A correct line for the asset, shared by the cases that need a list.
    const std::string good_sum = sha256_hex(NEW_PROGRAM) + "  yt-dlp_linux\n";
    const Case cases[] = {
        {"asset 404", std::nullopt, good_sum, "yt-dlp 다운로드 실패: "},
        {"checksum list 404", NEW_PROGRAM, std::nullopt, "yt-dlp 다운로드 실패: "},
        {"digest differs", NEW_PROGRAM + "tampered", good_sum, "yt-dlp 다운로드 실패: 체크섬이 맞지 않아요"},
        {"asset missing from the list", NEW_PROGRAM, sha256_hex(NEW_PROGRAM) + "  yt-dlp_linux.zip\n",
         "yt-dlp 다운로드 실패: 체크섬 목록에 yt-dlp_linux 항목이 없어요"},
    };
    // One server for all cases (starting Python is the slow part): each case's release host is a
    // folder of its own on it.
    std::vector<HttpRoute> routes;
    // A case whose asset or list is nullopt gets no route there, so the server answers 404.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string prefix = "/case" + std::to_string(i);
        if (cases[i].asset) routes.push_back(HttpRoute::ok(prefix + ASSET_PATH, *cases[i].asset));
        if (cases[i].sums) routes.push_back(HttpRoute::ok(prefix + SUMS_PATH, *cases[i].sums));
    }
    serve(routes);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // Each case points the host at its own folder; this ScopedEnv sits over the one that serve
        // set.
        ScopedEnv case_host("TUNEVOX_RELEASES_URL", server->base_url() + "/case" + std::to_string(i));
        auto installed = install_ytdlp();
        ASSERT_FALSE(installed.has_value());
        if (c.message.ends_with(": ")) {
            EXPECT_TRUE(installed.error().starts_with(c.message)) << installed.error();
            // The prefix alone is not enough: some detail must follow it.
            EXPECT_GT(installed.error().size(), c.message.size());
        } else {
            EXPECT_EQ(installed.error(), c.message);
        }
        EXPECT_EQ(read_file(folder / "yt-dlp"), OLD_PROGRAM);
        // No case leaves the partial download beside the old program.
        EXPECT_FALSE(fs::exists(folder / "yt-dlp.download"));
    }
}

TEST_F(InstallYtdlp, an_unwritable_folder_gives_the_system_text_alone) {
    // Nothing listens on port 9: reaching the network would give a different message.
    ScopedEnv nowhere("TUNEVOX_RELEASES_URL", std::string("http://127.0.0.1:9"));
    fs::remove_all(folder);
    // A plain file at the folder's path makes the install fail with ENOTDIR before any request,
    // and the message is the system text with no prefix.
    write_file(folder, "a file where the folder should be");
    auto installed = install_ytdlp();
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), std::strerror(ENOTDIR));
}

TEST_F(InstallYtdlp, refuses_a_data_folder_others_can_write) {
    ScopedEnv nowhere("TUNEVOX_RELEASES_URL", std::string("http://127.0.0.1:9"));
    // Adding write permission for others is enough for a refusal, and the message names the
    // folder.
    fs::permissions(folder, fs::perms::others_write, fs::perm_options::add);
    auto installed = install_ytdlp();
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(),
              "yt-dlp 다운로드 실패: 다른 사용자도 바꿀 수 있는 폴더에는 설치하지 않아요 (" +
                  folder.string() + ")");
    EXPECT_EQ(read_file(folder / "yt-dlp"), OLD_PROGRAM);
    EXPECT_FALSE(fs::exists(folder / "yt-dlp.download"));
}

// A release host whose checksum list never comes (it hangs, as a dripping host does): the install
// neither waits for ever nor ignores "취소", and leaves no partial download.
TEST_F(InstallYtdlp, a_checksum_list_that_never_comes_is_cancelled_or_ends_at_the_stall_limit) {
    serve({HttpRoute::ok(ASSET_PATH, NEW_PROGRAM), HttpRoute::silent(SUMS_PATH)});
    {
        SCOPED_TRACE("cancel");
        InstallControl control;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        control.cancel = cancel;
        // Cancels after 300 ms, while the install is still waiting on the silent checksum list.
        std::thread canceller([cancel] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            cancel->store(true);
        });
        auto installed = install_ytdlp(control);  // used to hang here for good
        canceller.join();
        ASSERT_FALSE(installed.has_value());
        EXPECT_EQ(installed.error(), YTDLP_CANCELLED);
    }
    {
        SCOPED_TRACE("stall");
        set_http_stall_limit(std::chrono::seconds(1));
        auto installed = install_ytdlp();
        // Set back to 30 seconds before the assertions, so a failed ASSERT cannot leave the
        // one-second limit in place for later code.
        set_http_stall_limit(std::chrono::seconds(30));
        ASSERT_FALSE(installed.has_value());
        // The inner detail names the one-second limit set just above.
        EXPECT_EQ(installed.error(),
                  "yt-dlp 다운로드 실패: 체크섬 목록을 받지 못했어요 (응답이 멈췄어요 (1초 동안 거의 받지 "
                  "못했어요))");
    }
    EXPECT_EQ(read_file(folder / "yt-dlp"), OLD_PROGRAM);
    EXPECT_FALSE(fs::exists(folder / "yt-dlp.download"));
}

// What a killed run left of its downloads goes at the next start; what is being written now stays.
TEST_F(InstallYtdlp, the_sweep_removes_only_stale_leftovers) {
    // One hour ago on the clock that last_write_time uses, old enough for the sweep to count as
    // stale.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // The cache folder is the parent of any cache file's path.
    const fs::path cache = cache_file_path(std::string("x")).parent_path();
    fs::create_directories(cache / ".download-a-1");
    fs::create_directories(cache / ".download-b-2");
    write_file(cache / ".download-a-1" / "a.webm.part", "partial");
    write_file(cache / ".download-b-2" / "b.webm.part", "being written");
    write_file(folder / "yt-dlp.download", "partial program");
    write_file(folder / "deno.zip.download", "partial archive");
    write_file(cache / "kept.m4a", "a finished download");
    // Everything is aged except b.webm.part.
    for (const fs::path& p :
         {cache / ".download-a-1" / "a.webm.part", cache / ".download-a-1", cache / ".download-b-2",
          folder / "yt-dlp.download", folder / "deno.zip.download", cache / "kept.m4a"})
        fs::last_write_time(p, old);
    // Folder b's own time is old, but a file inside it is still being written.

    EXPECT_EQ(sweep_stale_downloads(), 3);
    // The count of 3 is folder a-1 with its file, counted once, plus yt-dlp.download and
    // deno.zip.download; b-2 stays for its fresh file, and kept.m4a stays as a finished download.
    EXPECT_FALSE(fs::exists(cache / ".download-a-1"));
    EXPECT_TRUE(fs::exists(cache / ".download-b-2" / "b.webm.part"));
    EXPECT_FALSE(fs::exists(folder / "yt-dlp.download"));
    EXPECT_FALSE(fs::exists(folder / "deno.zip.download"));
    EXPECT_TRUE(fs::exists(cache / "kept.m4a"));
    // The sweep leaves the installed program itself alone.
    EXPECT_EQ(read_file(folder / "yt-dlp"), OLD_PROGRAM);
}

}  // namespace
