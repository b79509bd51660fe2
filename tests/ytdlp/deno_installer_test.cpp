// Installing deno from a release host of the test's own: the archive is checked against the
// release's checksum before it is opened, and any failure leaves nothing behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "platform/process.h"
#include "support/local_http_server.h"
#include "support/wav_writer.h"
#include "ytdlp/contract.h"
#include "ytdlp/fake_ytdlp.h"
#include "ytdlp/installer.h"

namespace {

namespace fs = std::filesystem;
using test_support::HttpRoute;
using test_support::LocalHttpServer;
using ytdlp_test::read_file;
using ytdlp_test::ScopedEnv;
using ytdlp_test::write_file;

// Path of the Linux archive under a release host; each host here is the server's address plus a
// folder, with this path and its .sha256sum beside it.
const std::string RELEASE = "/denoland/deno/releases/latest/download/deno-x86_64-unknown-linux-gnu.zip";
// Shell scripts used as the program; their --version output tells the newly installed copy from
// the one already in place.
const std::string NEW_DENO = "#!/bin/sh\necho 'deno 2.5.0 (stable, release, x86_64-unknown-linux-gnu)'\n";
const std::string OLD_DENO = "#!/bin/sh\necho 'deno 2.3.0 (old)'\n";

// A zip archive holding the given entries, made by Python's zipfile (deflated, as deno's is).
std::string make_zip(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& entries) {
    // Under python3 -c, sys.argv[0] is "-c", so the archive path in args slot 2 is sys.argv[1],
    // and entry i's file and name are sys.argv[2+2i] and sys.argv[3+2i]: sys.argv[2] and
    // sys.argv[3] for i = 0.
    std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
    std::vector<std::string> args = {"-c", "", (dir / "made.zip").string()};
    for (size_t i = 0; i < entries.size(); ++i) {
        write_file(dir / ("entry" + std::to_string(i)), entries[i].second);
        script += "z.write(sys.argv[" + std::to_string(2 + 2 * i) + "], sys.argv[" +
                  std::to_string(3 + 2 * i) + "])\n";
        args.push_back((dir / ("entry" + std::to_string(i))).string());
        args.push_back(entries[i].first);
    }
    script += "z.close()\n";
    // Slot 1 gets the script only now, once the loop has added one z.write line per entry.
    args[1] = script;
    auto made = run_process(ProcessRequest{"python3", args, {}, {}});
    // EXPECT rather than ASSERT, since an ASSERT cannot end a function that returns a value; on
    // failure the test goes on with whatever read_file finds.
    EXPECT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error());
    return read_file(dir / "made.zip");
}

std::string sha256_hex(const fs::path& dir, const std::string& bytes) {
    write_file(dir / "to-hash", bytes);
    auto result = run_process(ProcessRequest{"sha256sum", {(dir / "to-hash").string()}, {}, {}});
    // sha256sum prints the 64 hex digits first; on failure the returned text is no digest, so no
    // later comparison can match it.
    return result && result->exit_code == 0 ? result->out.substr(0, 64) : "sha256sum failed";
}

// Each test installs into dir/data/tunevox, as XDG_DATA_HOME points into its own temporary folder.
class InstallDeno : public ::testing::Test {
  protected:
    void SetUp() override { fs::create_directories(folder); }
    // Everything in the data folder but the given names.
    std::vector<std::string> leftovers(const std::vector<std::string>& expected) {
        // Collects names outside the expected set, so an empty result shows that no archive or
        // other temporary file stayed behind.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (std::find(expected.begin(), expected.end(), name) == expected.end()) names.push_back(name);
        }
        return names;
    }

    test_support::TempDir dir;
    ScopedEnv data_home{"XDG_DATA_HOME", (dir / "data").string()};
    fs::path folder = dir / "data" / "tunevox";
};

TEST_F(InstallDeno, installs_the_verified_program_then_refuses_a_mismatch) {
    const std::string zip = make_zip(dir.path(), {{"deno", NEW_DENO}});
    const std::string sum = sha256_hex(dir.path(), zip);
    // An archive without a deno entry, served with a matching checksum, so it passes the check and
    // fails only once it is opened.
    const std::string no_deno = make_zip(dir.path(), {{"README.md", "no program here"}});
    // Each case's host is a folder of its own on one server.
    LocalHttpServer server(std::vector<HttpRoute>{
        HttpRoute::ok("/right" + RELEASE, zip),
        HttpRoute::ok("/right" + RELEASE + ".sha256sum", sum + "  deno-x86_64-unknown-linux-gnu.zip\n"),
        HttpRoute::ok("/wrong" + RELEASE, zip + "tampered"),
        HttpRoute::ok("/wrong" + RELEASE + ".sha256sum", sum + "  deno-x86_64-unknown-linux-gnu.zip\n"),
        HttpRoute::ok("/powershell" + RELEASE, zip),
        HttpRoute::ok("/powershell" + RELEASE + ".sha256sum",
                      "\r\nAlgorithm : SHA256\r\nHash      : " + sum + "\r\nPath      : C:\\a\\deno.zip\r\n"),
        HttpRoute::ok("/empty" + RELEASE, no_deno),
        HttpRoute::ok("/empty" + RELEASE + ".sha256sum",
                      sha256_hex(dir.path(), no_deno) + "  deno-x86_64-unknown-linux-gnu.zip"),
        HttpRoute::ok("/nosum" + RELEASE, zip),
    });
    ASSERT_TRUE(server.started()) << server.error();
    std::vector<int> percents;
    InstallControl control;
    // Every progress percent is recorded; a successful install must end on 100.
    control.on_percent = [&](int percent) { percents.push_back(percent); };

    {
        ScopedEnv host("TUNEVOX_DENO_RELEASES_URL", server.base_url() + "/right");
        auto installed = install_deno(control);
        ASSERT_TRUE(installed.has_value()) << installed.error();
        EXPECT_EQ(*installed, folder / "deno");
        auto ran = run_process(ProcessRequest{installed->string(), {"--version"}, {}, {}});
        ASSERT_TRUE(ran.has_value()) << ran.error();
        EXPECT_EQ(ran->out, "deno 2.5.0 (stable, release, x86_64-unknown-linux-gnu)\n");
        ASSERT_FALSE(percents.empty());
        EXPECT_EQ(percents.back(), 100);
        // Only deno remains: the downloaded archive is gone after a success too.
        EXPECT_EQ(leftovers({"deno"}), std::vector<std::string>{});
    }

    struct Case {
        std::string host;
        std::string message;  // exact, or the beginning when it ends in "("
    };
    // An archive that does not match a correct checksum, a matching archive with no deno inside, a
    // host with no checksum file, and a host with no routes at all, where the archive itself gives
    // 404.
    const Case failures[] = {
        {"/wrong", "deno 다운로드 실패: 체크섬이 맞지 않아요"},
        {"/empty", "deno 다운로드 실패: 압축 파일에 deno 파일이 없어요"},
        {"/nosum", "deno 다운로드 실패: 체크섬을 받지 못했어요 ("},
        {"/missing", "deno 다운로드 실패: HTTP 404"},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.host);
        // A known old copy goes in place before each attempt, so the check below shows that a
        // failed install never touches it.
        write_file(folder / "deno", OLD_DENO);
        ScopedEnv host("TUNEVOX_DENO_RELEASES_URL", server.base_url() + c.host);
        auto installed = install_deno();
        ASSERT_FALSE(installed.has_value());
        // For the missing checksum only the start is pinned; the detail in parentheses comes from
        // the download layer.
        if (c.message.ends_with("(")) {
            EXPECT_TRUE(installed.error().starts_with(c.message)) << installed.error();
        } else {
            EXPECT_EQ(installed.error(), c.message);
        }
        EXPECT_EQ(read_file(folder / "deno"), OLD_DENO);
        EXPECT_EQ(leftovers({"deno"}), std::vector<std::string>{});
    }

    // Get-FileHash's listing, as the Windows assets carry it, is read too.
    ScopedEnv host("TUNEVOX_DENO_RELEASES_URL", server.base_url() + "/powershell");
    // This checksum file is a CRLF listing with the digest after "Hash      :", not a sha256sum
    // line.
    auto installed = install_deno();
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(read_file(folder / "deno"), NEW_DENO);
}

TEST_F(InstallDeno, a_cancelled_install_leaves_nothing) {
    // A 1 MiB body (1 << 20 bytes) at the bare release path, since this host has no folder prefix.
    LocalHttpServer server({HttpRoute::ok(RELEASE, std::string(1 << 20, 'z'))});
    ASSERT_TRUE(server.started()) << server.error();
    ScopedEnv host("TUNEVOX_DENO_RELEASES_URL", server.base_url());
    InstallControl control;
    // The flag is set before the call, so the install must stop with the cancel text instead of
    // finishing.
    control.cancel = std::make_shared<std::atomic<bool>>(true);
    auto installed = install_deno(control);
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error(), YTDLP_CANCELLED);
    // With an empty expected list even deno must be absent: a cancelled first install leaves the
    // data folder empty.
    EXPECT_EQ(leftovers({}), std::vector<std::string>{});
}

}  // namespace
