#include "engine/engine_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "support/alloc_counter.h"
#include "support/signal.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t DEVICE_RATE = 48000;

// A track at 44.1 kHz made of consecutive sine segments (frequency, seconds), so a test can tell from
// the sound which part of the track is playing.
std::shared_ptr<const DecodedTrack> make_track(std::vector<std::pair<double, double>> segments,
                                               std::uint32_t rate = 44100) {
    auto track = std::make_shared<DecodedTrack>();
    track->sample_rate = rate;
    for (auto [freq, seconds] : segments) {
        std::vector<float> s = test_support::sine(freq, rate, std::size_t(seconds * rate), 0.5f);
        track->left.insert(track->left.end(), s.begin(), s.end());
    }
    track->right = track->left;
    return track;
}

// Stands in for the output device: answers flush requests as the mixer does and, while playing,
// takes frames from the music ring up to a budget, about 25 times faster than real time. Frames taken
// since the latest flush are kept for the test.
class FakeDevice {
  public:
    FakeDevice(std::shared_ptr<EngineShared> shared, MusicConsumer music)
        : shared_(std::move(shared)), music_(std::move(music)), captured_(1 << 20) {
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeDevice() {
        stop_.store(true);
        thread_.join();
    }
    void allow(std::int64_t frames) { budget_.fetch_add(frames); }
    std::uint64_t consumed() const { return consumed_.load(); }
    // Frames taken since the latest flush; safe to read up to captured_count().
    std::size_t captured_count() const { return captured_count_.load(std::memory_order_acquire); }
    const std::vector<StereoFrame>& captured() const { return captured_; }

  private:
    void loop() {
        std::uint32_t seen = 0;
        while (!stop_.load()) {
            std::uint32_t request = shared_->flush_request.load_acquire();
            if (request != seen) {
                music_.discard_all();
                seen = request;
                captured_count_.store(0, std::memory_order_release);
                shared_->flush_ack.store(request);
            }
            for (int i = 0; i < 256 && shared_->playing.load() && budget_.load() > 0; ++i) {
                std::optional<StereoFrame> f = music_.pop();
                if (!f) break;
                budget_.fetch_sub(1);
                consumed_.fetch_add(1);
                std::size_t n = captured_count_.load(std::memory_order_relaxed);
                if (n < captured_.size()) {
                    captured_[n] = *f;
                    captured_count_.store(n + 1, std::memory_order_release);
                }
            }
            std::this_thread::sleep_for(200us);
        }
    }

    std::shared_ptr<EngineShared> shared_;
    MusicConsumer music_;
    std::vector<StereoFrame> captured_;
    std::atomic<std::size_t> captured_count_{0};
    std::atomic<std::int64_t> budget_{0};
    std::atomic<std::uint64_t> consumed_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The worker on its own thread with a fake device; the test holds the command sender.
struct WorkerRig {
    WorkerRig() {
        auto [music_tx, music_rx] = make_sample_ring<StereoFrame>(MUSIC_RING_FRAMES);
        auto [tx, rx] = make_command_channel();
        sender = std::make_unique<CommandSender>(std::move(tx));
        device = std::make_unique<FakeDevice>(shared, std::move(music_rx));
        worker = std::thread(run_worker, std::move(rx), std::move(music_tx), shared, DEVICE_RATE);
    }
    ~WorkerRig() {
        sender.reset();  // closes the channel; the worker ends by itself
        worker.join();
    }
    void send(EngineCommand c) { sender->send(std::move(c)); }

    std::shared_ptr<EngineShared> shared = make_engine_shared();
    std::unique_ptr<CommandSender> sender;
    std::unique_ptr<FakeDevice> device;
    std::thread worker;
};

// Polls cond every millisecond for up to limit (generous: this also runs under ThreadSanitizer).
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (!cond()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits until the device has taken everything it was allowed and the worker has refreshed the
// position from the stilled ring (it does so at least every 2 ms).
float settled_position(WorkerRig& rig, std::uint64_t consumed) {
    EXPECT_TRUE(eventually([&] { return rig.device->consumed() == consumed; }));
    std::this_thread::sleep_for(50ms);
    return rig.shared->position_s.load();
}

}  // namespace

TEST(EngineWorker, load_then_seek_flushes_twice_and_plays_from_the_new_position) {
    WorkerRig rig;
    auto track = make_track({{440.0, 20.0}, {1000.0, 20.0}});
    rig.shared->playing.store(true);
    rig.device->allow(1 << 30);
    rig.send(LoadCommand{track, 0.0});
    rig.send(SeekCommand{30.0});
    ASSERT_TRUE(eventually([&] { return rig.shared->flush_ack.load() == 2; }));
    EXPECT_EQ(rig.shared->flush_request.load(), 2u);
    ASSERT_TRUE(eventually([&] { return rig.device->captured_count() >= 8192; }));
    // Everything heard after the second flush comes from the 1000 Hz half. A stale block rendered
    // from 0 s would stand out as a loud 440 Hz window (the Stretcher's own start after a seek is
    // a quiet fade-in, skipped by the level check).
    const float* left = &rig.device->captured()[0].left;
    EXPECT_NEAR(test_support::peak_frequency(left, 8192, DEVICE_RATE, 200.0, 1500.0, 5.0, 2), 1000.0, 10.0);
    for (std::size_t start = 0; start < 8192; start += 1024) {
        SCOPED_TRACE(start);
        if (test_support::rms(left + 2 * start, 1024, 2) < 0.05) continue;
        double freq =
            test_support::peak_frequency(left + 2 * start, 1024, DEVICE_RATE, 200.0, 1500.0, 5.0, 2);
        EXPECT_NEAR(freq, 1000.0, 60.0);  // a 1024-frame window resolves about 47 Hz
    }
    float position = rig.shared->position_s.load();
    EXPECT_GE(position, 30.0f);
    EXPECT_LT(position, 35.0f);
}

TEST(EngineWorker, seek_without_a_track_only_moves_the_flush_counters) {
    WorkerRig rig;
    rig.device->allow(1 << 30);
    rig.shared->playing.store(true);
    rig.send(SeekCommand{5.0});
    ASSERT_TRUE(eventually([&] { return rig.shared->flush_ack.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(rig.shared->flush_request.load(), 1u);
    EXPECT_EQ(rig.shared->position_s.load(), 0.0f);
    EXPECT_TRUE(rig.shared->playing.load());
    EXPECT_FALSE(rig.shared->ended.load());
    EXPECT_EQ(rig.device->consumed(), 0u);
}

TEST(EngineWorker, position_stays_put_while_paused) {
    WorkerRig rig;
    rig.shared->playing.store(true);
    rig.send(LoadCommand{make_track({{440.0, 12.0}}), 10.0});
    rig.device->allow(20000);
    float playing_at = settled_position(rig, 20000);
    rig.shared->playing.store(false);
    rig.device->allow(1 << 30);  // the device would take more, but not while paused
    std::this_thread::sleep_for(20ms);
    float paused_at = rig.shared->position_s.load();
    std::this_thread::sleep_for(60ms);
    EXPECT_EQ(rig.shared->position_s.load(), paused_at);
    EXPECT_EQ(paused_at, playing_at);
    EXPECT_EQ(rig.device->consumed(), 20000u);
    // 20000 frames at 48 kHz from 10 s, at speed 1.
    EXPECT_NEAR(paused_at, 10.0 + 20000.0 / DEVICE_RATE, 0.01);
}

// The position moves by the source time of the frames actually played: frames × speed × tempo / rate.
TEST(EngineWorker, position_advances_with_speed_and_tempo_per_played_second) {
    struct Case {
        float speed, tempo;
        double seconds_per_second;
    };
    for (Case c : {Case{1.5f, 1.0f, 1.5}, Case{1.0f, 0.5f, 0.5}}) {
        SCOPED_TRACE(testing::Message() << "speed " << c.speed << " tempo " << c.tempo);
        WorkerRig rig;
        rig.shared->speed.store(c.speed);
        rig.shared->tempo.store(c.tempo);
        rig.shared->playing.store(true);
        rig.send(LoadCommand{make_track({{440.0, 10.0}}), 5.0});
        rig.device->allow(4800);  // past the start-up of the new Stretcher
        float before = settled_position(rig, 4800);
        rig.device->allow(DEVICE_RATE);
        float after = settled_position(rig, 4800 + DEVICE_RATE);
        // A few milliseconds: the Stretcher reports its source position to within a hop's rounding.
        EXPECT_NEAR(after - before, c.seconds_per_second, 0.005);
    }
}

TEST(EngineWorker, end_of_track_is_reported_once_then_seek_returns_to_the_start) {
    WorkerRig rig;
    rig.shared->playing.store(true);
    rig.device->allow(1 << 30);
    rig.send(LoadCommand{make_track({{440.0, 1.0}}), 0.0});
    int ended = 0;
    ASSERT_TRUE(eventually([&] { return (ended += rig.shared->take_ended()) > 0; }));
    for (int i = 0; i < 100; ++i) {
        ended += rig.shared->take_ended();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(rig.shared->playing.load());
    EXPECT_GE(rig.shared->position_s.load(), 1.0f);
    // The fake device plays about 25 times faster than real time, so between two of the worker's
    // steps (2 ms apart) it may play some 50 ms past the end.
    EXPECT_LT(rig.shared->position_s.load(), 1.5f);

    rig.send(SeekCommand{0.0});
    ASSERT_TRUE(eventually([&] { return rig.shared->flush_ack.load() == 2; }));
    EXPECT_TRUE(eventually([&] { return rig.shared->position_s.load() == 0.0f; }, 1s));
}

TEST(EngineWorker, without_a_device_each_command_takes_300_ms_and_is_applied) {
    for (bool load : {false, true}) {
        SCOPED_TRACE(load);
        auto shared = make_engine_shared();
        auto [music_tx, music_rx] = make_sample_ring<StereoFrame>(MUSIC_RING_FRAMES);
        auto [tx, rx] = make_command_channel();
        EngineWorker worker(std::move(rx), std::move(music_tx), shared, DEVICE_RATE);
        EngineCommand command = SeekCommand{1.0};
        if (load) command = LoadCommand{make_track({{440.0, 2.0}}), 1.0};
        auto start = Clock::now();
        worker.handle(command);
        auto took = Clock::now() - start;
        EXPECT_GE(took, 300ms);
        EXPECT_LT(took, 1500ms);  // generous: a loaded machine or ThreadSanitizer may be slow
        EXPECT_EQ(shared->flush_request.load(), 1u);
        EXPECT_EQ(worker.has_track(), load);
    }
}

TEST(EngineWorker, ends_when_the_sender_is_gone_after_applying_queued_commands) {
    auto shared = make_engine_shared();
    auto [music_tx, music_rx] = make_sample_ring<StereoFrame>(MUSIC_RING_FRAMES);
    auto [tx, rx] = make_command_channel();
    auto sender = std::make_unique<CommandSender>(std::move(tx));
    FakeDevice device(shared, std::move(music_rx));
    for (int i = 0; i < 3; ++i) sender->send(SeekCommand{0.0});
    sender.reset();
    std::thread worker(run_worker, std::move(rx), std::move(music_tx), shared, DEVICE_RATE);
    worker.join();
    EXPECT_EQ(shared->flush_request.load(), 3u);
}

TEST(EngineWorker, render_step_allocates_nothing_from_the_first_block_after_a_load) {
    // Tracks at other rates than the device's give other resampling ratios and hops.
    for (const std::uint32_t track_rate : {44100u, 48000u, 22050u, 96000u}) {
        SCOPED_TRACE(track_rate);
        auto shared = make_engine_shared();
        auto [music_tx, music_rx] = make_sample_ring<StereoFrame>(MUSIC_RING_FRAMES);
        auto [tx, rx] = make_command_channel();
        EngineWorker worker(std::move(rx), std::move(music_tx), shared, DEVICE_RATE);
        shared->flush_ack.store(1);  // pre-acknowledges the load's flush, so it does not wait
        worker.handle(LoadCommand{make_track({{440.0, 5.0}}, track_rate), 0.0});
        shared->playing.store(true);
        std::size_t allocations = 0;
        // From the first block on: it builds the resampler kernel.
        for (int i = 0; i < 20; ++i) {
            test_support::AllocationScope scope;
            EXPECT_TRUE(worker.render_step());
            allocations += scope.count();
            music_rx.discard_all();
        }
        // Key and speed changes: new ratios, new kernels; and the vocal reduction turned on.
        shared->key.store(3.0f);
        shared->speed.store(1.2f);
        shared->vocal_reduction.store(0.7f);
        for (int i = 0; i < 5; ++i) {
            test_support::AllocationScope scope;
            EXPECT_TRUE(worker.render_step());
            allocations += scope.count();
            music_rx.discard_all();
        }
        shared->playing.store(false);
        {
            test_support::AllocationScope scope;
            EXPECT_FALSE(worker.render_step());
            allocations += scope.count();
        }
        EXPECT_EQ(allocations, 0u);
    }
}

// The worker hands the "목소리 줄이기" cell to the Stretcher on every block: a tone in both channels
// alike (a centred voice) goes when the cell is raised while playing, and comes back when it is
// lowered to 0.
TEST(EngineWorker, vocal_reduction_follows_its_cell_while_playing) {
    auto shared = make_engine_shared();
    auto [music_tx, music_rx] = make_sample_ring<StereoFrame>(MUSIC_RING_FRAMES);
    auto [tx, rx] = make_command_channel();
    EngineWorker worker(std::move(rx), std::move(music_tx), shared, DEVICE_RATE);
    shared->flush_ack.store(1);
    worker.handle(LoadCommand{make_track({{440.0, 10.0}}), 0.0});
    shared->playing.store(true);
    // RMS of the left channel over the next 40 blocks (0.43 s), after 40 blocks to settle.
    auto level = [&] {
        double sum = 0.0;
        std::size_t n = 0;
        for (int i = 0; i < 80; ++i) {
            EXPECT_TRUE(worker.render_step());
            while (auto frame = music_rx.pop())
                if (i >= 40) sum += double(frame->left) * frame->left, ++n;
        }
        return std::sqrt(sum / double(std::max<std::size_t>(n, 1)));
    };
    const double plain = level();
    EXPECT_NEAR(plain, 0.5 / std::sqrt(2.0), 0.02);
    shared->vocal_reduction.store(1.0f);
    EXPECT_LT(level(), plain * 0.05);  // more than 26 dB down
    shared->vocal_reduction.store(0.0f);
    EXPECT_NEAR(level(), plain, 0.02);
}
