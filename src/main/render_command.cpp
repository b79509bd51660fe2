/*
 * Runs the --render command in three steps. parse_args checks the input and output and the option
 * pairs. render decodes the whole input and feeds it through a Stretcher, block by block, into a
 * FloatWavWriter on a temporary file. run_render_command renames that file to the output only when
 * every step succeeded. SIGINT and SIGTERM are polled during the decode and before each block; on
 * any failure the temporary file is removed and one line goes to stderr.
 */
#include "main/render_command.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "decode/decode_file.h"
#include "main/float_wav_writer.h"
#include "platform/stop_signals.h"
#include "platform/terminal.h"
#include "stretch/stretcher.h"

namespace {

constexpr std::size_t BLOCK_FRAMES = 512;  // the engine worker's block
constexpr const char* INTERRUPTED = "렌더링을 멈췄어요: 중단 신호를 받았어요";
constexpr const char* USAGE =
    "사용법: tunevox --render 입력 출력.wav [--speed 0.25~4] [--tempo 0.25~4] [--key -24~24] "
    "[--rate 8000~384000] [--vocal-reduction 0~1]";

struct RenderSettings {
    std::filesystem::path input;
    std::filesystem::path output;
    float speed = 1.0f;
    float tempo = 1.0f;
    float key = 0.0f;
    float vocal_reduction = 0.0f;       // share of the centred voice taken out
    std::optional<std::uint32_t> rate;  // absent: the source's rate
};

// The whole text must be a finite number within [lo, hi].
std::optional<double> parse_number(std::string_view text, double lo, double hi) {
    double value = 0.0;
    const char* end = text.data() + text.size();
    // Requiring ptr to reach end refuses trailing text, so "1.5x" fails while "1.5" passes.
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || !std::isfinite(value) || value < lo || value > hi)
        return std::nullopt;
    return value;
}

tl::expected<RenderSettings, std::string> parse_args(const std::vector<std::string>& args) {
    // The first two arguments are always the input and the output; an option in either place means
    // one of them is missing.
    if (args.size() < 2 || args[0].starts_with("--") || args[1].starts_with("--"))
        return tl::unexpected(std::string(USAGE));
    RenderSettings s;
    s.input = std::filesystem::path(args[0]);
    s.output = std::filesystem::path(args[1]);
    // Options come as name/value pairs, so i steps by two; a repeated option is accepted and its
    // last value wins, e.g. --speed 2 --speed 3 gives 3.
    for (std::size_t i = 2; i < args.size(); i += 2) {
        const std::string& name = args[i];
        // The name is checked before its value, so an unknown option given last is reported as
        // unknown rather than as missing a value.
        if (name != "--speed" && name != "--tempo" && name != "--key" && name != "--rate" &&
            name != "--vocal-reduction")
            return tl::unexpected("알 수 없는 옵션이에요: " + name + " (" + USAGE + ")");
        if (i + 1 >= args.size()) return tl::unexpected("옵션에 값이 없어요: " + name);
        const std::string& text = args[i + 1];
        std::optional<double> v;
        if (name == "--speed" || name == "--tempo") v = parse_number(text, 0.25, 4.0);
        if (name == "--key") v = parse_number(text, -24.0, 24.0);
        if (name == "--vocal-reduction") v = parse_number(text, 0.0, 1.0);
        if (name == "--rate") {
            v = parse_number(text, 8000.0, 384000.0);
            // The rate must be a whole number of hertz: 44100.5 passes the range check but is
            // refused here.
            if (v && *v != std::floor(*v)) v.reset();
        }
        if (!v) return tl::unexpected("옵션 값이 잘못됐어요: " + name + " " + text + " (" + USAGE + ")");
        if (name == "--speed") s.speed = float(*v);
        if (name == "--tempo") s.tempo = float(*v);
        if (name == "--key") s.key = float(*v);
        if (name == "--vocal-reduction") s.vocal_reduction = float(*v);
        if (name == "--rate") s.rate = std::uint32_t(*v);
    }
    return s;
}

// A name beside the output that no other render picks, so a failed run never leaves a partial
// file under the output's name.
std::filesystem::path temporary_beside(const std::filesystem::path& output) {
    std::random_device rd;
    char suffix[32];
    // Eight hex digits from random_device are appended to the full output name, so out.wav becomes
    // out.wav.<hex>.part in the same folder as the output.
    std::snprintf(suffix, sizeof suffix, ".%08x.part", unsigned(rd()));
    std::filesystem::path tmp = output;
    tmp += suffix;
    return tmp;
}

class ProgressBar {
  public:
    explicit ProgressBar(bool shown) : shown_(shown) {}
    // Ends the bar's line, so a message that follows starts on its own.
    ~ProgressBar() {
        if (shown_ && last_ >= 0) std::fputc('\n', stderr);
    }
    // fraction in [0, 1]; redraws only when the shown percentage changes.
    void update(double fraction) {
        if (!shown_) return;
        // Truncated to whole percent, so 0.999 still shows 99 and the bar reaches 100 only at the
        // end.
        const int percent = int(std::clamp(fraction, 0.0, 1.0) * 100.0);
        if (percent == last_) return;
        last_ = percent;
        char bar[41];
        // Forty cells: 50 percent fills 20, and 1 percent fills none, since the division
        // truncates.
        const int filled = percent * 40 / 100;
        for (int i = 0; i < 40; ++i) bar[i] = i < filled ? '#' : '.';
        bar[40] = '\0';
        std::fprintf(stderr, "\r[%s] %3d%%", bar, percent);
        std::fflush(stderr);
    }

  private:
    bool shown_;
    int last_ = -1;
};

tl::expected<void, std::string> render(const RenderSettings& settings, const std::filesystem::path& tmp) {
    // SIGINT and SIGTERM reach the decode too: a long or endless input stops between packets.
    DecodeLimits limits;
    limits.stop = [] { return stop_signal() != 0; };
    auto decoded = decode_file(settings.input, limits);
    // Checked before the decode result, so a decode cut short by a signal reports the interruption
    // rather than whatever error the cut produced.
    if (stop_signal() != 0) return tl::unexpected(std::string(INTERRUPTED));
    if (!decoded) return tl::unexpected(decoded.error());
    auto track = std::make_shared<const DecodedTrack>(std::move(*decoded));
    const double source_rate = double(track->sample_rate);
    const std::uint32_t out_rate = settings.rate.value_or(track->sample_rate);

    auto writer = FloatWavWriter::create(tmp, settings.output, out_rate);
    if (!writer) return tl::unexpected(writer.error());

    Stretcher stretcher(track);
    stretcher.seek(0.0);
    stretcher.set_vocal_reduction(settings.vocal_reduction);
    std::vector<float> block(2 * BLOCK_FRAMES);
    ProgressBar progress(stderr_is_terminal());
    // The output lasts exactly 1 ÷ (speed × tempo) times the song, at the output rate; the last
    // block is cut there.
    const double total = std::round(double(track->frames()) * double(out_rate) /
                                    (source_rate * double(settings.speed) * double(settings.tempo)));
    // For example, 441000 source frames at 44100 Hz, an output rate of 48000 Hz, speed 1 and tempo
    // 2 give 441000 × 48000 ÷ 88200 = 240000 frames. That is 468 full blocks and a last one of
    // 384.
    const auto out_frames = std::uint64_t(std::max(total, 0.0));
    for (std::uint64_t done = 0; done < out_frames;) {
        // Polled once per block, so a signal stops the render within one block's work; the caller
        // removes the partial temporary file.
        if (stop_signal() != 0) return tl::unexpected(std::string(INTERRUPTED));
        const auto n = std::size_t(std::min<std::uint64_t>(BLOCK_FRAMES, out_frames - done));
        stretcher.process(block.data(), n, settings.speed, settings.tempo, settings.key, out_rate);
        if (auto ok = writer->write(block.data(), n); !ok) return ok;
        done += n;
        progress.update(double(done) / double(out_frames));
    }
    // Also draws 100 percent when the song yields zero output frames and the loop never runs.
    progress.update(1.0);
    return writer->finish();
}

}  // namespace

int run_render_command(const std::vector<std::string>& args) {
    auto settings = parse_args(args);
    if (!settings) {
        std::fprintf(stderr, "%s\n", settings.error().c_str());
        return 2;
    }
    const std::filesystem::path tmp = temporary_beside(settings->output);
    auto done = render(*settings, tmp);
    std::error_code ec;
    if (done) {
        // Only a complete render is renamed; a failed rename turns the run into a failure, and the
        // temporary file is then removed below.
        std::filesystem::rename(tmp, settings->output, ec);
        if (ec)
            done = tl::unexpected("WAV 파일을 저장할 수 없어요: " + settings->output.string() + " (" +
                                  ec.message() + ")");
    }
    if (!done) {
        std::filesystem::remove(tmp, ec);
        std::fprintf(stderr, "%s\n", done.error().c_str());
        // Stopped by SIGINT or SIGTERM: the shell's convention for a program ended by a signal.
        if (const int sig = stop_signal(); sig != 0) return 128 + sig;
        // Reached only when no stop signal was seen; SIGINT (signal 2) instead returns 130 above.
        return 2;
    }
    return 0;
}
