// One window per memory folder: the first claim serves, a later claim for the same folder hands its
// files over and is answered; another folder is a claim of its own; a killed first instance leaves
// nothing that stops the next start.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/single_instance.h"
#include "support/wav_writer.h"

using namespace std::chrono_literals;

namespace {

std::optional<std::vector<std::string>> wait_for_handed(SingleInstance& first) {
    for (int i = 0; i < 400; ++i) {
        if (auto handed = first.take_handed()) return handed;
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

TEST(SingleInstance, a_later_start_hands_its_files_to_the_first) {
    test_support::TempDir dir;
    const auto folder = dir / "run";
    auto first = SingleInstance::claim(folder, "/home/a/.config/tunevox");
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->first());
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::atomic<int> woken{0};
    first->serve([&] { woken.fetch_add(1); });

    auto later = SingleInstance::claim(folder, "/home/a/.config/tunevox");
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->first());
    ASSERT_TRUE(later->hand_over({"/노래/하나.mp3", "둘.flac"}, 3s));
    auto handed = wait_for_handed(*first);
    ASSERT_TRUE(handed);
    ASSERT_EQ(handed->size(), 2u);
    EXPECT_EQ((*handed)[0], "/노래/하나.mp3");
    EXPECT_EQ((*handed)[1], (std::filesystem::current_path() / "둘.flac").string());  // made absolute
    // The wake-up follows the files on the server's thread.
    for (int i = 0; i < 500 && woken.load() == 0; ++i) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(woken.load(), 1);
    // A start without files still reaches the first (its window comes to the front).
    ASSERT_TRUE(later->hand_over({}, 3s));
    handed = wait_for_handed(*first);
    ASSERT_TRUE(handed);
    EXPECT_TRUE(handed->empty());

    // Another memory folder runs side by side.
    auto other = SingleInstance::claim(folder, "/home/b/.config/tunevox");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->first());

    // Once the first ends, the next start is the first again.
    first.reset();
    later = SingleInstance::claim(folder, "/home/a/.config/tunevox");
    ASSERT_TRUE(later);
    EXPECT_TRUE(later->first());
}

TEST(SingleInstance, a_first_that_was_killed_or_never_answers_does_not_hang_the_next_start) {
    test_support::TempDir dir;
    const auto folder = dir / "run";
    // A first instance in a child process that is killed: its lock goes with it, its socket stays.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto held = SingleInstance::claim(folder, "k");
        ::_exit(held && held->first() ? 0 : 1);  // no destructor: as if killed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto next = SingleInstance::claim(folder, "k");
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->first());

    // A first instance that holds the lock but never serves: the hand-over gives up at its bound.
    auto silent_later = SingleInstance::claim(folder, "k");
    ASSERT_TRUE(silent_later);
    ASSERT_FALSE(silent_later->first());
    const auto handed = silent_later->hand_over({"/a.mp3"}, 300ms);
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error(), "이미 열린 튠복스 창이 응답하지 않아요");
}

}  // namespace
