// A song file is read and nothing else: files that name other files or network addresses (playlists,
// manifests, session descriptions, concat scripts) and pictures dressed as songs are refused with
// the format message, and while decode_file runs the process opens no socket and no file but the one
// it was given. The opens are seen by this test program's own open, openat and socket, which stand
// in front of the C library's for FFmpeg too and pass every call on to the system unchanged.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "decode/decode_file.h"
#include "support/signal.h"
#include "support/wav_writer.h"

namespace {

std::atomic<bool> g_watching{false};
std::mutex g_seen_mutex;
std::vector<std::string> g_opened;  // paths opened while watching
int g_sockets = 0;                  // sockets created while watching

void note_open(const char* path) {
    if (!g_watching.load()) return;
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    g_opened.emplace_back(path ? path : "");
}

mode_t mode_argument(int flags, va_list args) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode_t(va_arg(args, unsigned)) : 0;
}

int system_openat(int dir, const char* path, int flags, mode_t mode) {
    return int(::syscall(SYS_openat, dir, path, flags, mode));
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    note_open(path);
    return system_openat(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    note_open(path);
    return system_openat(AT_FDCWD, path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    note_open(path);
    return system_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    note_open(path);
    return system_openat(dir, path, flags, mode);
}

int socket(int domain, int type, int protocol) {
    if (g_watching.load()) {
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        ++g_sockets;
    }
    return int(::syscall(SYS_socket, domain, type, protocol));
}

}  // extern "C"

namespace {

using test_support::TempDir;

// A TCP listener on a free loopback port, for the addresses the crafted files name.
class LoopbackListener {
  public:
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
    }
    ~LoopbackListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }
    // True when a connection is waiting; a connection made during the decode is still queued.
    bool was_called() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 200) > 0;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(DecodeIsolation, files_naming_other_sources_are_refused_without_opening_them) {
    TempDir dir;
    LoopbackListener listener;
    ASSERT_GT(listener.port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(listener.port());
    const int udp_port = listener.port();  // a port the SDP reader would bind and listen on
    ASSERT_TRUE(test_support::write_wav(dir / "other.wav", test_support::sine(440.0, 8000, 8000), 1, 8000));
    ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=s=8x8 "
                           "-frames:v 1 -c:v png -f image2 '" +
                           (dir / "cover.mp3").string() + "'")
                              .c_str()),
              0);

    struct Case {
        const char* file;
        std::string content;  // empty: made above
    };
    const Case cases[] = {
        {"hls.mp3", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:10,\nhttp://" +
                        host + "/segment.ts\n#EXT-X-ENDLIST\n"},
        {"dash.mp3",
         "<?xml version=\"1.0\"?>\n<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" "
         "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\" type=\"static\" "
         "mediaPresentationDuration=\"PT10S\" minBufferTime=\"PT1S\">\n<BaseURL>http://" +
             host +
             "/</BaseURL>\n<Period><AdaptationSet mimeType=\"audio/mp4\"><Representation id=\"a\" "
             "bandwidth=\"64000\" codecs=\"mp4a.40.2\"><BaseURL>a.m4a</BaseURL></Representation>"
             "</AdaptationSet></Period></MPD>\n"},
        {"sdp.mp3", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=song\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
                        std::to_string(udp_port) + " RTP/AVP 0\n"},
        {"concat.mp3", "ffconcat version 1.0\nfile 'other.wav'\n"},
        {"cover.mp3", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = dir / c.file;
        if (!c.content.empty()) write_text(path, c.content);
        {
            std::lock_guard<std::mutex> lock(g_seen_mutex);
            g_opened.clear();
            g_sockets = 0;
        }
        // Should a reader wait on the listener, which never answers, the stop request ends it, so
        // a fault shows as a failed case rather than a test that never ends.
        DecodeLimits limits;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        limits.stop = [give_up] { return std::chrono::steady_clock::now() > give_up; };
        g_watching = true;
        const auto result = decode_file(path, limits);
        g_watching = false;

        ASSERT_FALSE(result.has_value()) << "decoded " << result->frames() << " frames";
        EXPECT_EQ(result.error().rfind("지원하지 않는 파일 형식이에요: ", 0), 0u) << result.error();
        EXPECT_FALSE(listener.was_called());
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        EXPECT_EQ(g_sockets, 0);
        EXPECT_EQ(g_opened, std::vector<std::string>{path.string()});
    }
}

TEST(DecodeIsolation, a_song_opens_only_itself) {
    // The watch itself works: a real song is seen opening its own file, and nothing else.
    TempDir dir;
    const auto path = dir / "song.m4a";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=d=1 -c:a aac '" +
                           path.string() + "'")
                              .c_str()),
              0);
    {
        std::lock_guard<std::mutex> lock(g_seen_mutex);
        g_opened.clear();
        g_sockets = 0;
    }
    g_watching = true;
    const auto track = decode_file(path);
    g_watching = false;
    ASSERT_TRUE(track.has_value()) << track.error();
    std::lock_guard<std::mutex> lock(g_seen_mutex);
    EXPECT_EQ(g_sockets, 0);
    EXPECT_EQ(g_opened, std::vector<std::string>{path.string()});
}

}  // namespace
