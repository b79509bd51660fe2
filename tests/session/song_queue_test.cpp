// The reservation queue's rules as a table: each case is a short script of what the user and the
// jobs do, and the list (current song first) that must result.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "session/song_queue.h"

namespace {

// Runs a script on a queue. Songs are named by their titles; a file's path is its title.
//   file T / video T   reserve a file / a video
//   up T, down T, move T N, remove T, clear
//   next               begin_next (its result is recorded: "play T", "wait", "none")
//   done               the current song ended (or was skipped)
//   loadfail           the current song could not be loaded
//   download           start_download (records "download T" or "no download")
//   progress N, downloaded, dlfail   results for the running download
//   vanish T           the file T is no longer on disk
class Script {
  public:
    // Steps are separated by ';', not newlines. Only next and download add to the log, which is
    // returned whole after the last step.
    std::string run(const std::string& text) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line, ';');) step(line);
        return log_;
    }
    // The current song is shown in brackets, then each waiting entry with a leading space as
    // title:state. A queue with no current song and no entries gives an empty string, as the "skip
    // past the end" case expects.
    std::string list() const {
        std::string out;
        if (queue_.current()) out.append("[").append(queue_.current()->title).append("]");
        for (const QueueEntry& e : queue_.entries())
            out.append(" ").append(e.title).append(":").append(entry_state_text(e));
        return out;
    }
    SongQueue queue_;

  private:
    // The current song is checked before the waiting entries, and the first entry whose title
    // matches wins. That makes the first of two "file a" reservations the one acted on. An unknown
    // title yields 0, which is passed on to the queue as it is.
    std::uint64_t id_of(const std::string& title) const {
        if (queue_.current() && queue_.current()->title == title) return queue_.current()->id;
        for (const QueueEntry& e : queue_.entries())
            if (e.title == title) return e.id;
        return 0;
    }
    void note(const std::string& text) {
        if (!log_.empty()) log_ += ", ";
        log_ += text;
    }
    // Only the first two words are read here, except move, which reads its target index as a third
    // word. The ops are tested by separate ifs, so a word that matches none does nothing.
    void step(const std::string& line) {
        std::istringstream in(line);
        std::string op, arg;
        in >> op >> arg;
        // Every path counts as present unless it was named by vanish. Because a file's path is its
        // title, "vanish a" makes file a missing.
        const auto exists = [this](const std::filesystem::path& p) { return !vanished_.count(p.string()); };
        if (op == "file") queue_.reserve_file(arg, arg);
        // The video id is the title with "id-" in front; the title itself is passed separately.
        if (op == "video") queue_.reserve_video("id-" + arg, arg);
        if (op == "up") queue_.move_up(id_of(arg));
        if (op == "down") queue_.move_down(id_of(arg));
        if (op == "move") {
            std::size_t to = 0;
            in >> to;
            queue_.move_to(id_of(arg), to);
        }
        if (op == "remove") queue_.remove(id_of(arg));
        if (op == "clear") queue_.clear();
        if (op == "vanish") vanished_.insert(arg);
        if (op == "next") {
            QueueEntry started;
            // The shown code reads started only when the answer is play.
            switch (queue_.begin_next(exists, &started)) {
                case NextStep::play:
                    note("play " + started.title);
                    break;
                case NextStep::wait_for_download:
                    note("wait");
                    break;
                case NextStep::none:
                    note("none");
                    break;
            }
        }
        if (op == "done") queue_.current_done();
        // The message given here shows up in the entry's state as "실패: 깨진 파일".
        if (op == "loadfail" && queue_.current()) queue_.current_failed(queue_.current()->id, "깨진 파일");
        if (op == "download") {
            auto d = queue_.start_download();
            note(d ? "download " + d->title : "no download");
            // The id of the last download started is kept, so that progress, downloaded and dlfail
            // refer to it. It is 0 before any download starts.
            if (d) downloading_ = d->id;
        }
        // The number given becomes the percent in the state text: progress 42 shows as 받는 중 42%.
        if (op == "progress") queue_.download_progress(downloading_, std::stoi(arg));
        if (op == "downloaded") queue_.download_finished(downloading_, "/cache/x.m4a");
        if (op == "dlfail") queue_.download_failed(downloading_, "yt-dlp 오류: 없는 영상");
    }
    std::string log_;
    std::set<std::string> vanished_;
    std::uint64_t downloading_ = 0;
};

}  // namespace

// Each case is a script, the log of next/download answers joined by ", ", and the resulting list
// in the form Script::list produces.
TEST(SongQueue, follows_the_reservation_rules) {
    struct Case {
        const char* name;
        const char* script;
        const char* log;   // what next / download answered, in order
        const char* list;  // [current] then the waiting entries with their states
    };
    const Case cases[] = {
        {"reserve keeps order", "file a;file b;file c", "", " a:대기 b:대기 c:대기"},
        {"up, down and move", "file a;file b;file c;up c;down a;move a 0", "", " a:대기 c:대기 b:대기"},
        {"up at the top and down at the end change nothing", "file a;file b;up a;down b", "",
         " a:대기 b:대기"},
        {"move past the end lands last", "file a;file b;file c;move a 9", "", " b:대기 c:대기 a:대기"},
        {"remove and clear", "file a;file b;file c;remove b", "", " a:대기 c:대기"},
        {"clear keeps the current song", "file a;file b;next;clear", "play a", "[a]"},
        {"next takes the head and leaves the rest", "file a;file b;next", "play a", "[a] b:대기"},
        {"end of song: the finished song leaves, the next starts", "file a;file b;next;done;next",
         "play a, play b", "[b]"},
        {"skip past the end", "file a;next;done;next", "play a, none", ""},
        {"nothing plays twice unless reserved twice", "file a;file a;next;done;next;done;next",
         "play a, play a, none", ""},
        {"vanished file fails and is passed over", "file a;file b;vanish a;next", "play b",
         "[b] a:실패: 파일이 없어요"},
        {"only vanished files: nothing plays", "file a;vanish a;next", "none", " a:실패: 파일이 없어요"},
        {"a video waits for its download", "video v;file b;next", "wait", " v:대기 b:대기"},
        {"one download at a time, the first video first", "video v;video w;download;download",
         "download v, no download", " v:받는 중 0% w:대기"},
        {"progress shows", "video v;download;progress 42", "download v", " v:받는 중 42%"},
        {"downloaded video plays", "video v;download;downloaded;next", "download v, play v", "[v]"},
        {"after one download the next starts", "video v;video w;download;downloaded;download",
         "download v, download w", " v:준비됨 w:받는 중 0%"},
        {"failed download is passed over and frees the downloader",
         "video v;file b;download;dlfail;next;download", "download v, play b, no download",
         "[b] v:실패: yt-dlp 오류: 없는 영상"},
        {"a failed load returns to the head as failed", "file a;file b;next;loadfail;next", "play a, play b",
         "[b] a:실패: 깨진 파일"},
        {"removing the downloading entry frees the downloader", "video v;video w;download;remove v;download",
         "download v, download w", " w:받는 중 0%"},
    };
    // Each case gets a fresh Script, and so a fresh queue and log, so no state carries from one
    // case to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Script script;
        EXPECT_EQ(script.run(c.script), c.log);
        EXPECT_EQ(script.list(), c.list);
    }
}

// Restored entries are checked with an existence test that fails only for gone.mp3 and a cache
// lookup that knows only the video "abc". A missing file fails and a present file waits. A cached
// video becomes ready, and a video that was mid-download with no cached file goes back to waiting.
TEST(SongQueue, restored_entries_find_their_files_and_cached_videos) {
    SongQueue queue;
    QueueEntry gone, kept, cached, uncached;
    gone.path = "/music/gone.mp3", gone.title = "gone";
    kept.path = "/music/kept.mp3", kept.title = "kept";
    cached.source = uncached.source = QueueSource::youtube;
    cached.video_id = "abc", cached.title = "cached";
    uncached.video_id = "xyz", uncached.title = "uncached";
    uncached.state = EntryState::downloading;  // a download does not survive its run
    for (QueueEntry* e : {&gone, &kept, &cached, &uncached}) queue.restore(*e);
    queue.check_entries([](const std::filesystem::path& p) { return p != "/music/gone.mp3"; },
                        [](const QueueEntry& video) -> std::optional<std::filesystem::path> {
                            if (video.video_id == "abc") return "/cache/abc.m4a";
                            return std::nullopt;
                        });
    std::vector<std::string> states;
    for (const QueueEntry& e : queue.entries()) states.push_back(e.title + ":" + entry_state_text(e));
    EXPECT_EQ(states, (std::vector<std::string>{"gone:실패: 파일이 없어요", "kept:대기", "cached:준비됨",
                                                "uncached:대기"}));
    // The cached video's path is the one the lookup returned.
    EXPECT_EQ(queue.entries()[2].path, "/cache/abc.m4a");
    // Ids are fresh and distinct.
    EXPECT_NE(queue.entries()[0].id, queue.entries()[1].id);
}

// Here the existence test returns false for every path, so the ready video's cache file counts as
// gone. begin_next then answers wait_for_download, puts the entry back to waiting, and lets a new
// download start.
TEST(SongQueue, a_ready_video_whose_cache_file_went_away_is_downloaded_again) {
    SongQueue queue;
    queue.reserve_video("v1", "v");
    auto d = queue.start_download();
    ASSERT_TRUE(d);
    queue.download_finished(d->id, "/cache/v1.m4a");
    EXPECT_EQ(queue.begin_next([](const std::filesystem::path&) { return false; }),
              NextStep::wait_for_download);
    EXPECT_EQ(entry_state_text(queue.entries()[0]), "대기");
    EXPECT_TRUE(queue.start_download());
}

// A reservation raises the version. Progress updates, and a move_up of the only entry (already at
// the top, so move_up returns false), leave it unchanged. v1 is read after start_download, so this
// test does not check whether start_download changes the version.
TEST(SongQueue, version_follows_changes_that_a_saved_copy_must_see) {
    SongQueue queue;
    const auto v0 = queue.version();
    const auto id = queue.reserve_video("v1", "v");
    EXPECT_GT(queue.version(), v0);
    auto d = queue.start_download();
    const auto v1 = queue.version();
    queue.download_progress(id, 50);
    EXPECT_EQ(queue.version(), v1) << "progress alone is not worth a write";
    EXPECT_FALSE(queue.move_up(id));
    EXPECT_EQ(queue.version(), v1) << "a move that moves nothing is no change";
}
