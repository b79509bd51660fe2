#include "record/recording.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "record/flac_file.h"
#include "record/take_aligner.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t BATCH_FRAMES = 4096;  // frames taken from the tap per step
constexpr double CALIBRATION_S = 0.25;      // voice delays gathered before the first output
// Window of the later re-estimates: short, because a loaded machine moves the voice ring's fill by
// 20 ms and more within a second, and a take follows that only as fast as this.
constexpr double RECALIBRATION_S = 0.25;
constexpr double SHIFT_CHANGE_S = 0.002;                // a re-estimate this far off moves the voice
constexpr std::size_t DELAY_EVERY = 64;                 // one voice-delay reading kept per this many frames
constexpr auto STOP_WAIT = std::chrono::seconds(1);     // for a mixer that no longer calls back
constexpr auto FOLDER_CHECK = std::chrono::seconds(1);  // how often the file's folder is checked
constexpr auto IDLE_SLEEP = std::chrono::milliseconds(10);

std::string percent_text(float factor) {
    return std::to_string(int(std::lround(double(factor) * 100.0))) + "%";
}

std::string key_text(float semitones) {
    const long k = std::lround(double(semitones));
    return k > 0 ? "+" + std::to_string(k) : std::to_string(k);
}

double median_of(std::vector<float> v) {
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return double(v[v.size() / 2]);
}

}  // namespace

namespace {

// The code point at text[i] and its length in bytes, or nothing for a byte that starts no valid
// UTF-8 sequence (overlong forms, surrogates and values past U+10FFFF included).
std::optional<std::pair<char32_t, std::size_t>> next_code_point(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return std::pair<char32_t, std::size_t>{b0, 1};
    std::size_t length = 0;
    char32_t cp = 0, least = 0;
    if ((b0 & 0xE0) == 0xC0) {
        length = 2, cp = b0 & 0x1F, least = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3, cp = b0 & 0x0F, least = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4, cp = b0 & 0x07, least = 0x10000;
    } else {
        return std::nullopt;
    }
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return std::pair<char32_t, std::size_t>{cp, length};
}

// Control characters (C0, DEL, C1) and the bidirectional marks, embeddings, overrides and isolates
// that would show the name in another order than it is stored.
bool is_dropped(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// The longest file name the folder's file system takes, in bytes.
std::size_t name_limit(const std::filesystem::path& folder) {
    const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return limit > 0 ? std::size_t(limit) : 255;
}

}  // namespace

std::string take_title_for_file(std::string_view title, std::size_t max_bytes) {
    std::string name;
    for (std::size_t i = 0; i < title.size();) {
        const auto cp = next_code_point(title, i);
        if (!cp) {  // not UTF-8: one byte becomes '_'
            if (name.size() + 1 > max_bytes) break;
            name += '_';
            ++i;
            continue;
        }
        const auto [value, length] = *cp;
        i += length;
        if (is_dropped(value)) continue;
        // Characters a file name cannot hold here or on Windows.
        const bool bad =
            value < 0x80 && std::string_view("/\\:*?\"<>|").find(char(value)) != std::string_view::npos;
        const std::size_t bytes = bad ? 1 : length;
        if (name.size() + bytes > max_bytes) break;  // cut on a character boundary
        if (bad)
            name += '_';
        else
            name.append(title.substr(i - length, length));
    }
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    while (!name.empty() && name.front() == ' ') name.erase(0, 1);
    return name;
}

std::filesystem::path take_file_path(const std::filesystem::path& folder, const std::string& title,
                                     std::chrono::system_clock::time_point when, const std::string& suffix) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &local);
    // Room for " <stamp><suffix> (NNNN).flac" beside the title; the date is never cut.
    const std::string tail = std::string(" ") + stamp + suffix;
    constexpr std::size_t COUNTER_AND_EXTENSION = std::string_view(" (9999).flac").size();
    const std::size_t limit = name_limit(folder);
    const std::size_t room =
        limit > tail.size() + COUNTER_AND_EXTENSION ? limit - tail.size() - COUNTER_AND_EXTENSION : 0;
    std::string name = take_title_for_file(title, room);
    if (name.empty()) name = "녹음";
    const std::string stem = name + tail;
    std::filesystem::path path = folder / (stem + ".flac");
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(path, ec)); ++n)
        path = folder / (stem + " (" + std::to_string(n) + ").flac");
    return path;
}

struct Recording::State {
    std::shared_ptr<RecordTap> tap;
    std::uint32_t take = 0;
    TakeInfo info;
    TakeHooks hooks;

    std::atomic<bool> stop_requested{false};
    std::atomic<bool> finished{false};
    std::atomic<std::uint64_t> taken{0};
    std::atomic<std::uint64_t> written{0};
    std::atomic<std::int64_t> shift{0};

    mutable std::mutex mutex;  // guards the fields below and finished's condition
    mutable std::condition_variable finished_cv;
    std::optional<std::string> failure;
    std::optional<std::filesystem::path> file, dry_file;

    void fail(std::string message) {
        std::lock_guard lock(mutex);
        if (!failure) failure = std::move(message);
    }
    bool failed() const {
        std::lock_guard lock(mutex);
        return failure.has_value();
    }

    void run();
};

// Writer thread.
void Recording::State::run() {
    RecordTap& t = *tap;
    const std::uint32_t rate = t.device_rate;
    const std::uint64_t refused_at_start = t.refused.load(std::memory_order_relaxed);

    // 1. The files.
    std::unique_ptr<FlacFile> mix_file, voice_file;
    std::filesystem::path mix_path, voice_path;
    {
        std::error_code ec;
        std::filesystem::create_directories(info.folder, ec);
        const FlacFile::Tags tags = {{"TITLE", info.title},
                                     {"KEY", key_text(info.key)},
                                     {"TEMPO", percent_text(info.tempo)},
                                     {"SPEED", percent_text(info.speed)}};
        mix_path = take_file_path(info.folder, info.title, info.started);
        auto created = FlacFile::create(mix_path, 2, rate, tags);
        if (created) {
            mix_file = std::move(*created);
            if (info.dry_voice) {
                voice_path = take_file_path(info.folder, info.title, info.started, " 목소리");
                auto dry_created = FlacFile::create(voice_path, 1, rate, tags);
                if (dry_created)
                    voice_file = std::move(*dry_created);
                else
                    fail("녹음 파일을 만들 수 없어요: " + dry_created.error());
            }
        } else {
            fail("녹음 파일을 만들 수 없어요: " + created.error());
        }
        std::lock_guard lock(mutex);
        if (mix_file) file = mix_path;
        if (voice_file) dry_file = voice_path;
    }

    // 2. The part of the latency the sound server holds: the playback stream's queue ahead of a
    //    frame when the mixer writes it (the mean of what is written and not yet played, less half a
    //    device buffer) and the capture stream's queue. The tap fills meanwhile.
    double server_s = 0.0;
    if (mix_file) {
        const std::optional<StreamLatencies> reported =
            hooks.measure_latencies ? hooks.measure_latencies() : measure_stream_latencies();
        const auto waited = Clock::now();
        while (t.buffer_frames.load(std::memory_order_relaxed) == 0 && Clock::now() - waited < STOP_WAIT)
            std::this_thread::sleep_for(IDLE_SLEEP);
        const double buffer_s = double(t.buffer_frames.load(std::memory_order_relaxed)) / double(rate);
        if (reported && reported->playback_s)
            server_s += std::max(0.0, *reported->playback_s - buffer_s / 2.0);
        else
            server_s += buffer_s / 2.0;  // no report: the device buffer itself, on average
        if (reported && reported->capture_s) server_s += *reported->capture_s;
        // A server that tells nothing: the measured round trip is the whole of it (from a frame
        // written at a callback's start to the speaker, and from the microphone to the input
        // callback), as the mixer's voice delay counts only what follows.
        const auto told = [](const std::optional<double>& s) { return s && *s > 0.0; };
        if (info.round_trip_s && !(reported && (told(reported->playback_s) || told(reported->capture_s))))
            server_s = *info.round_trip_s;
    }

    // 3. Drain, line up, encode.
    TakeAligner aligner;
    std::vector<RecordFrame> batch(BATCH_FRAMES);
    std::vector<RecordFrame> prelude;  // frames held until the first estimate of the shift
    std::vector<float> delays;         // voice delays since the last estimate
    std::vector<float> mix, dry;
    bool calibrated = false;
    std::uint64_t frames_since_estimate = 0;
    bool writing = mix_file != nullptr;  // false after a failure: frames are taken and dropped
    auto next_folder_check = Clock::now() + FOLDER_CHECK;
    std::optional<Clock::time_point> stop_seen;
    std::uint64_t callbacks_at_stop = 0;
    bool folder_removed = false;

    const auto estimate_shift = [&]() -> std::optional<std::int64_t> {
        if (delays.empty()) return std::nullopt;
        return std::int64_t(std::llround((median_of(delays) + server_s) * double(rate)));
    };
    const auto write_out = [&] {
        if (!writing || mix.empty()) {
            mix.clear();
            dry.clear();
            return;
        }
        if (hooks.before_write) hooks.before_write();
        auto wrote = mix_file->write(mix.data(), mix.size() / 2);
        if (wrote && voice_file) wrote = voice_file->write(dry.data(), dry.size());
        if (!wrote) {
            fail("녹음 저장 실패 (여기까지 저장됨): " + wrote.error());
            writing = false;
        }
        mix.clear();
        dry.clear();
    };

    for (;;) {
        const bool stopping = stop_requested.load(std::memory_order_acquire);
        if (stopping && !stop_seen) {
            stop_seen = Clock::now();
            callbacks_at_stop = t.callbacks.load(std::memory_order_acquire);
        }
        // After the stop, the mixer copies nothing more once a whole callback began after it (or it
        // stopped calling back); everything it copied before is then in the ring.
        const bool mixer_done =
            stop_seen && (t.callbacks.load(std::memory_order_acquire) >= callbacks_at_stop + 2 ||
                          Clock::now() - *stop_seen >= STOP_WAIT);

        std::size_t n = 0;
        while (n < BATCH_FRAMES) {
            std::optional<RecordFrame> frame = t.consumer.pop();
            if (!frame) break;
            batch[n++] = *frame;
        }
        taken.fetch_add(n, std::memory_order_relaxed);

        for (std::size_t i = 0; i < n; ++i) {
            const RecordFrame& frame = batch[i];
            if ((frames_since_estimate++ % DELAY_EVERY) == 0 && frame.voice_delay_s >= 0.0f)
                delays.push_back(frame.voice_delay_s);
            if (!calibrated) {
                prelude.push_back(frame);
                continue;
            }
            aligner.push(frame, mix, dry);
        }
        const bool ring_empty = n < BATCH_FRAMES;
        const bool last = mixer_done && ring_empty;

        if (!calibrated && (double(prelude.size()) >= CALIBRATION_S * rate || last)) {
            const std::int64_t first = estimate_shift().value_or(0);
            aligner.set_shift(std::size_t(std::max<std::int64_t>(first, 0)));
            shift.store(std::int64_t(aligner.shift()), std::memory_order_relaxed);
            calibrated = true;
            delays.clear();
            frames_since_estimate = 0;
            for (const RecordFrame& frame : prelude) aligner.push(frame, mix, dry);
            prelude.clear();
            prelude.shrink_to_fit();
        } else if (calibrated && double(frames_since_estimate) >= RECALIBRATION_S * rate) {
            // The voice ring's fill moves when the mixer drops voice it holds too long or runs dry;
            // follow it, but not the jitter of single callbacks.
            if (auto next = estimate_shift()) {
                const std::int64_t now = std::int64_t(aligner.shift());
                if (std::abs(*next - now) > std::int64_t(SHIFT_CHANGE_S * rate)) {
                    aligner.set_shift(std::size_t(std::max<std::int64_t>(*next, 0)));
                    shift.store(std::int64_t(aligner.shift()), std::memory_order_relaxed);
                }
            }
            delays.clear();
            frames_since_estimate = 0;
        }

        write_out();
        if (mix_file) written.store(mix_file->frames_on_disk(), std::memory_order_relaxed);

        if (writing && t.refused.load(std::memory_order_relaxed) != refused_at_start) {
            // The tap ran full: frames are missing from here on; stop with what is whole.
            fail("디스크가 느려서 녹음을 멈췄어요 (여기까지 저장됨)");
            writing = false;
        }
        if (writing && Clock::now() >= next_folder_check) {
            next_folder_check = Clock::now() + FOLDER_CHECK;
            if (mix_file->detached_from_path()) {
                // Said at once so the take stops; the files are written out again at the end.
                folder_removed = true;
                writing = false;
                fail("녹음 폴더가 지워져서 녹음을 멈추고 다시 만들어 저장했어요: " + info.folder.string());
            }
        }
        if (last) break;
        if (ring_empty) std::this_thread::sleep_for(IDLE_SLEEP);
    }

    // 4. Close the files; a file whose folder was removed is written out again where it was.
    const bool failed_before = failed();
    for (std::unique_ptr<FlacFile>* f : {&mix_file, &voice_file}) {
        if (!*f) continue;
        if (auto closed = (*f)->finish(); !closed && !failed_before)
            fail("녹음 저장 실패 (여기까지 저장됨): " + closed.error());
    }
    if (mix_file) written.store(mix_file->frames_on_disk(), std::memory_order_relaxed);
    if (folder_removed) {
        std::error_code ec;
        std::filesystem::create_directories(info.folder, ec);
        auto copied = mix_file->copy_to(mix_path);
        if (copied && voice_file) copied = voice_file->copy_to(voice_path);
        if (!copied) {
            std::lock_guard lock(mutex);
            failure = "녹음 폴더가 지워져서 녹음을 저장하지 못했어요: " + copied.error();
        }
    }
    mix_file.reset();
    voice_file.reset();
    {
        std::lock_guard lock(mutex);
        finished.store(true, std::memory_order_release);
    }
    finished_cv.notify_all();
}

Recording::Recording(std::shared_ptr<State> state) : state_(std::move(state)) {}

tl::expected<std::unique_ptr<Recording>, std::string> Recording::start(std::shared_ptr<RecordTap> tap,
                                                                       std::uint32_t take, TakeInfo info,
                                                                       TakeHooks hooks) {
    auto state = std::make_shared<State>();
    state->tap = std::move(tap);
    state->take = take;
    state->info = std::move(info);
    state->hooks = std::move(hooks);
    // The mixer starts copying at its next callback, so the take starts where the song is now; the
    // writer catches up from the tap.
    state->tap->request.store(take, std::memory_order_release);
    try {
        std::thread([state] { state->run(); }).detach();
    } catch (const std::system_error& e) {
        state->tap->request.store(0, std::memory_order_release);
        return tl::unexpected(std::string("녹음을 시작할 수 없어요: ") + e.what());
    }
    return std::unique_ptr<Recording>(new Recording(std::move(state)));
}

Recording::~Recording() {
    stop();
    wait_done(std::chrono::seconds(3));
}

void Recording::stop() {
    if (state_->stop_requested.load(std::memory_order_relaxed)) return;
    if (state_->tap->request.load(std::memory_order_relaxed) == state_->take)
        state_->tap->request.store(0, std::memory_order_release);
    state_->stop_requested.store(true, std::memory_order_release);
}

bool Recording::done() const {
    return state_->finished.load(std::memory_order_acquire);
}

bool Recording::wait_done(std::chrono::milliseconds bound) const {
    std::unique_lock lock(state_->mutex);
    return state_->finished_cv.wait_for(lock, bound, [&] { return done(); });
}

std::optional<std::string> Recording::failure() const {
    std::lock_guard lock(state_->mutex);
    return state_->failure;
}

double Recording::seconds() const {
    return double(frames_taken()) / double(state_->tap->device_rate ? state_->tap->device_rate : 1);
}

std::optional<std::filesystem::path> Recording::file() const {
    std::lock_guard lock(state_->mutex);
    return state_->file;
}

std::optional<std::filesystem::path> Recording::dry_file() const {
    std::lock_guard lock(state_->mutex);
    return state_->dry_file;
}

std::uint64_t Recording::frames_taken() const {
    return state_->taken.load(std::memory_order_relaxed);
}

std::uint64_t Recording::frames_written() const {
    return state_->written.load(std::memory_order_relaxed);
}

std::int64_t Recording::shift_frames() const {
    return state_->shift.load(std::memory_order_relaxed);
}
