#include "decode/decode_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <ios>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "base/file_system.h"
#include "base/utf8.h"

namespace {

constexpr int IO_BUFFER_BYTES = 64 * 1024;

// A duration estimate above this is not trusted for the up-front reservation; the track then grows
// as it is decoded.
constexpr double MAX_RESERVE_S = 4.0 * 3600.0;

// FFmpeg prints to stderr by default; the program shows only its own one-line messages. The level is
// process-wide, so it is set once, by whichever thread decodes first.
void silence_ffmpeg_log() {
    static const bool quiet = [] {
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
}

std::string av_error_text(int err) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(err, text, sizeof text) < 0) return "error " + std::to_string(err);
    return text;
}

// True for the decoder errors that mean "this packet is damaged": the packet is left out and
// decoding goes on.
bool is_corrupt_packet_error(int err) {
    return err == AVERROR_INVALIDDATA || err == AVERROR(EPERM) || err == AVERROR_PATCHWELCOME;
}

// The probe hint: the extension of the last path component as written, or empty when the name has
// none (no dot, only a leading dot, "..") or its bytes are not UTF-8. FFmpeg matches it against
// each demuxer's extensions through the probe's file name; the content is probed regardless.
std::string probe_hint_name(const std::filesystem::path& path) {
    std::string name;
    try {
        const auto u8 = path.filename().u8string();
        name.assign(u8.begin(), u8.end());
    } catch (const std::exception&) {
        return {};  // the native name does not convert to UTF-8
    }
    const auto dot = extension_dot(name);
    if (dot == std::string::npos) return {};
    const std::string ext = name.substr(dot + 1);
    if (!is_valid_utf8(ext)) return {};
    return "hint." + ext;
}

// The open file behind the AVIOContext. Read and seek run on the decoding thread only.
struct FileSource {
    std::filebuf file;
    std::int64_t size_bytes = -1;  // -1 when the file cannot report its size (not seekable)
};

int read_file_source(void* opaque, std::uint8_t* buf, int buf_size) {
    auto* src = static_cast<FileSource*>(opaque);
    const std::streamsize got = src->file.sgetn(reinterpret_cast<char*>(buf), buf_size);
    if (got <= 0) return AVERROR_EOF;
    return static_cast<int>(got);
}

std::int64_t seek_file_source(void* opaque, std::int64_t offset, int whence) {
    auto* src = static_cast<FileSource*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return src->size_bytes >= 0 ? src->size_bytes : AVERROR(ENOSYS);
    std::ios_base::seekdir dir;
    switch (whence) {
        case SEEK_SET:
            dir = std::ios_base::beg;
            break;
        case SEEK_CUR:
            dir = std::ios_base::cur;
            break;
        case SEEK_END:
            dir = std::ios_base::end;
            break;
        default:
            return AVERROR(EINVAL);
    }
    const auto pos = src->file.pubseekoff(offset, dir, std::ios_base::in);
    if (pos == std::streampos(std::streamoff(-1))) return AVERROR(EIO);
    return static_cast<std::int64_t>(std::streamoff(pos));
}

struct AvioDeleter {
    void operator()(AVIOContext* ctx) const {
        // The context's buffer may have been replaced by lavf; free whichever one it holds now.
        av_freep(&ctx->buffer);
        avio_context_free(&ctx);
    }
};
struct FormatDeleter {
    void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* ctx) const { avcodec_free_context(&ctx); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Frames the stream will probably decode to, from the container's duration, with a margin for
// bitrate-based estimates; 0 when there is no usable estimate.
std::size_t estimated_frames(const AVFormatContext* fmt, const AVStream* st) {
    const int rate = st->codecpar->sample_rate;
    if (rate <= 0) return 0;
    double seconds = 0.0;
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.den > 0)
        seconds = double(st->duration) * av_q2d(st->time_base);
    else if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0)
        seconds = double(fmt->duration) / AV_TIME_BASE;
    if (!(seconds > 0.0) || seconds > MAX_RESERVE_S) return 0;
    return static_cast<std::size_t>(seconds * 1.02 * rate) + static_cast<std::size_t>(rate);
}

// Appends decoded blocks to the two channel vectors. Capacity comes first from the duration
// estimate; when a block does not fit, it grows by half. Reserved but unwritten capacity is never
// touched, so it costs address space, not resident memory.
class TrackBuilder {
  public:
    void reserve(std::size_t frames) {
        if (frames == 0) return;
        try {
            left_.reserve(frames);
            right_.reserve(frames);
        } catch (const std::bad_alloc&) {
            // An implausible estimate: decode anyway and grow as needed.
        }
    }

    // Appends the first two channels of one decoded block. Blocks without channels are skipped.
    void append(const AVFrame& frame) {
        const int channels = frame.ch_layout.nb_channels;
        if (channels <= 0 || frame.nb_samples < 0) return;
        sample_rate_ = static_cast<std::uint32_t>(std::max(frame.sample_rate, 0));
        const auto n = static_cast<std::size_t>(frame.nb_samples);
        if (n == 0) return;
        const std::size_t old_size = left_.size();
        if (old_size + n > left_.capacity()) {
            const std::size_t grown = std::max(old_size + n, left_.capacity() + left_.capacity() / 2);
            left_.reserve(grown);
            right_.reserve(grown);
        }
        // The block is converted into a small reused buffer and then copied onto the channels, so the
        // song's fresh memory is written once (resize would zero it first).
        if (scratch_.size() < 2 * n) scratch_.resize(2 * n);
        float* l = scratch_.data();
        float* r = scratch_.data() + n;

        const auto fmt = static_cast<AVSampleFormat>(frame.format);
        const bool planar = av_sample_fmt_is_planar(fmt) != 0;
        const int second = channels >= 2 ? 1 : 0;
        // Interleaved data: channel c of frame i sits at data[0][i * channels + c].
        // Planar data: channel c has its own plane, extended_data[c].
        auto convert = [&](auto sample_type_tag, auto to_float) {
            using T = decltype(sample_type_tag);
            if (planar) {
                const T* a = reinterpret_cast<const T*>(frame.extended_data[0]);
                const T* b = reinterpret_cast<const T*>(frame.extended_data[second]);
                for (std::size_t i = 0; i < n; ++i) {
                    l[i] = finite_or_zero(to_float(a[i]));
                    r[i] = finite_or_zero(to_float(b[i]));
                }
            } else {
                const T* p = reinterpret_cast<const T*>(frame.extended_data[0]);
                const auto stride = static_cast<std::size_t>(channels);
                for (std::size_t i = 0; i < n; ++i) {
                    l[i] = finite_or_zero(to_float(p[i * stride]));
                    r[i] = finite_or_zero(to_float(p[i * stride + second]));
                }
            }
        };
        switch (av_get_packed_sample_fmt(fmt)) {
            case AV_SAMPLE_FMT_U8:
                convert(std::uint8_t{}, [](std::uint8_t s) { return (float(s) - 128.0f) * (1.0f / 128.0f); });
                break;
            case AV_SAMPLE_FMT_S16:
                convert(std::int16_t{}, [](std::int16_t s) { return float(s) * (1.0f / 32768.0f); });
                break;
            case AV_SAMPLE_FMT_S32:
                convert(std::int32_t{},
                        [](std::int32_t s) { return float(double(s) * (1.0 / 2147483648.0)); });
                break;
            case AV_SAMPLE_FMT_S64:
                convert(std::int64_t{},
                        [](std::int64_t s) { return float(double(s) * (1.0 / 9223372036854775808.0)); });
                break;
            case AV_SAMPLE_FMT_FLT:
                convert(float{}, [](float s) { return s; });
                break;
            case AV_SAMPLE_FMT_DBL:
                convert(double{}, [](double s) { return float(s); });
                break;
            default:
                // No decoder produces another format; keep the lengths equal with silence.
                std::fill(l, l + n, 0.0f);
                std::fill(r, r + n, 0.0f);
                break;
        }
        left_.insert(left_.end(), l, l + n);
        right_.insert(right_.end(), r, r + n);
    }

    bool empty() const { return left_.empty(); }

    DecodedTrack finish() {
        // No shrink_to_fit: it would copy the whole song while the old buffers still exist, and the
        // unused tail of the reservation was never touched.
        DecodedTrack track;
        track.left = std::move(left_);
        track.right = std::move(right_);
        track.sample_rate = sample_rate_;
        return track;
    }

  private:
    // A NaN or infinity from a float file would poison the stretcher and the mix; it plays as silence.
    static float finite_or_zero(float s) { return std::isfinite(s) ? s : 0.0f; }

    std::vector<float> left_;
    std::vector<float> right_;
    std::vector<float> scratch_;  // one converted block: left samples, then right samples
    std::uint32_t sample_rate_ = 0;
};

tl::expected<DecodedTrack, std::string> decode_opened(FileSource& source, const std::filesystem::path& path) {
    using Fail = tl::unexpected<std::string>;
    const std::string format_prefix = "지원하지 않는 파일 형식이에요: ";
    const std::string codec_prefix = "지원하지 않는 코덱이에요 (Opus 등): ";
    const std::string decode_prefix = "디코딩 실패: ";

    auto* io_buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_BYTES));
    if (!io_buffer) return Fail(format_prefix + av_error_text(AVERROR(ENOMEM)));
    std::unique_ptr<AVIOContext, AvioDeleter> io(avio_alloc_context(
        io_buffer, IO_BUFFER_BYTES, 0, &source, read_file_source, nullptr, seek_file_source));
    if (!io) {
        av_free(io_buffer);
        return Fail(format_prefix + av_error_text(AVERROR(ENOMEM)));
    }
    io->seekable = source.size_bytes >= 0 ? AVIO_SEEKABLE_NORMAL : 0;

    AVFormatContext* raw_format = avformat_alloc_context();
    if (!raw_format) return Fail(format_prefix + av_error_text(AVERROR(ENOMEM)));
    raw_format->pb = io.get();
    raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    const std::string hint = probe_hint_name(path);
    // On failure avformat_open_input frees the context and nulls the pointer.
    int err = avformat_open_input(&raw_format, hint.c_str(), nullptr, nullptr);
    std::unique_ptr<AVFormatContext, FormatDeleter> format(raw_format);
    if (err < 0) return Fail(format_prefix + av_error_text(err));
    // Fills in streams that only show up in packets and codec parameters the header left out. Its
    // failure is not fatal: the streams found so far are still usable.
    avformat_find_stream_info(format.get(), nullptr);

    AVStream* chosen = nullptr;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        AVStream* st = format->streams[i];
        if (!chosen && st->codecpar->codec_id != AV_CODEC_ID_NONE &&
            st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            chosen = st;
        } else {
            st->discard = AVDISCARD_ALL;  // the demuxer may skip these packets outright
        }
    }
    if (!chosen) return Fail(std::string("오디오 트랙이 없어요"));

    const AVCodec* codec = avcodec_find_decoder(chosen->codecpar->codec_id);
    if (!codec) return Fail(codec_prefix + "no decoder for " + avcodec_get_name(chosen->codecpar->codec_id));
    std::unique_ptr<AVCodecContext, CodecDeleter> decoder(avcodec_alloc_context3(codec));
    if (!decoder) return Fail(codec_prefix + av_error_text(AVERROR(ENOMEM)));
    err = avcodec_parameters_to_context(decoder.get(), chosen->codecpar);
    if (err < 0) return Fail(codec_prefix + av_error_text(err));
    decoder->pkt_timebase = chosen->time_base;
    // Gapless trimming off: the decoder keeps the encoder's priming and padding samples.
    decoder->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL;
    err = avcodec_open2(decoder.get(), codec, nullptr);
    if (err < 0) return Fail(codec_prefix + av_error_text(err));

    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
    if (!packet || !frame) return Fail(decode_prefix + av_error_text(AVERROR(ENOMEM)));

    TrackBuilder track;
    track.reserve(estimated_frames(format.get(), chosen));

    // Takes every block the decoder has ready. Returns 0, or a decoding error that ends the job.
    auto receive_all = [&]() -> int {
        for (;;) {
            const int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
            if (r < 0) {
                if (is_corrupt_packet_error(r)) continue;
                return r;
            }
            track.append(*frame);
            av_frame_unref(frame.get());
        }
    };

    for (;;) {
        // Any read failure, the end of the file included, ends the track with what was decoded.
        if (av_read_frame(format.get(), packet.get()) < 0) break;
        if (packet->stream_index != chosen->index) {
            av_packet_unref(packet.get());
            continue;
        }
        err = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (err < 0 && err != AVERROR(EAGAIN) && !is_corrupt_packet_error(err))
            return Fail(decode_prefix + av_error_text(err));
        err = receive_all();
        if (err < 0) return Fail(decode_prefix + av_error_text(err));
    }
    // Drain: decoders with a delay (AAC, Vorbis, ...) still hold the last blocks.
    err = avcodec_send_packet(decoder.get(), nullptr);
    if (err < 0 && err != AVERROR_EOF && !is_corrupt_packet_error(err))
        return Fail(decode_prefix + av_error_text(err));
    err = receive_all();
    if (err < 0) return Fail(decode_prefix + av_error_text(err));

    if (track.empty()) return Fail(std::string("소리 데이터를 읽지 못했어요"));
    return track.finish();
}

}  // namespace

tl::expected<DecodedTrack, std::string> decode_file(const std::filesystem::path& path) {
    silence_ffmpeg_log();
    const std::string open_prefix = "파일을 열 수 없어요: ";

    FileSource source;
    errno = 0;
    if (!source.file.open(path, std::ios_base::in | std::ios_base::binary)) {
        const int e = errno;
        return tl::unexpected(open_prefix + (e ? std::generic_category().message(e) : "unknown error"));
    }
    // Opening a folder succeeds on some systems; reading it would then look like an empty file.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return tl::unexpected(open_prefix + std::make_error_code(std::errc::is_a_directory).message());
    const auto end = source.file.pubseekoff(0, std::ios_base::end, std::ios_base::in);
    if (end != std::streampos(std::streamoff(-1))) {
        source.size_bytes = static_cast<std::int64_t>(std::streamoff(end));
        source.file.pubseekoff(0, std::ios_base::beg, std::ios_base::in);
    }

    try {
        return decode_opened(source, path);
    } catch (const std::bad_alloc&) {
        return tl::unexpected("디코딩 실패: " + av_error_text(AVERROR(ENOMEM)));
    }
}
