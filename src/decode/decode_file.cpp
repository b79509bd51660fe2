#include "decode/decode_file.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <ios>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include "base/file_system.h"
#include "base/utf8.h"
#include "platform/huge_pages.h"

namespace {

constexpr int IO_BUFFER_BYTES = 64 * 1024;

// The sample rates a real sound device plays. A header outside them is damaged or hostile, and the
// resampler cannot follow a ratio of thousands to one.
constexpr int MIN_RATE_HZ = 8000;
constexpr int MAX_RATE_HZ = 384000;

// The up-front reservation follows the stream's stated duration, within two bounds: no more than
// four hours, and no more than a file of this size can plausibly hold. The densest real audio is
// speech at a few kbit/s (6 kbit/s at 48 kHz is 64 frames per byte); a file that decodes to more,
// such as long silence in FLAC, simply grows as it is decoded.
constexpr double MAX_RESERVE_S = 4.0 * 3600.0;
constexpr std::int64_t MAX_FRAMES_PER_FILE_BYTE = 64;

// The stated duration reaches past the last packet read by more than this: the file ends early.
constexpr double CUT_SHORT_TOLERANCE_S = 0.5;

const char* const FORMAT_PREFIX = "지원하지 않는 파일 형식이에요: ";
const char* const READ_ERROR_PREFIX = "파일을 끝까지 읽지 못했어요: ";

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
    std::streamsize got = 0;
    try {
        got = src->file.sgetn(reinterpret_cast<char*>(buf), buf_size);
    } catch (const std::system_error& e) {
        // The library reports a failed read (a disk or network error) by throwing; FFmpeg's C code
        // must not be unwound, so the error goes back as its code.
        const auto& category = e.code().category();
        const int code = e.code().value();
        const bool is_errno = category == std::generic_category() || category == std::system_category();
        return AVERROR(is_errno && code > 0 ? code : EIO);
    } catch (const std::exception&) {
        return AVERROR(EIO);
    }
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

bool is_playable_rate(int rate_hz) {
    return rate_hz >= MIN_RATE_HZ && rate_hz <= MAX_RATE_HZ;
}

std::string unplayable_rate_message(int rate_hz) {
    return FORMAT_PREFIX + ("샘플레이트 " + std::to_string(rate_hz) + " Hz (재생할 수 있는 범위는 " +
                            std::to_string(MIN_RATE_HZ) + "–" + std::to_string(MAX_RATE_HZ) + " Hz)");
}

// The stream's stated duration in seconds, or 0 when neither the stream nor the container states one.
double stated_seconds(const AVFormatContext* fmt, const AVStream* st) {
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.den > 0)
        return double(st->duration) * av_q2d(st->time_base);
    if (fmt->duration != AV_NOPTS_VALUE && fmt->duration > 0) return double(fmt->duration) / AV_TIME_BASE;
    return 0.0;
}

// Frames to reserve before decoding: the stated duration at the stream's rate, plus 1 % and a
// quarter of a second for the encoder's priming and padding (which stay in the track) and for
// durations estimated from the bit rate; at most four hours and what a file of this size can hold.
// 0 when nothing is stated or the file's size is unknown.
std::size_t reservation_frames(const AVFormatContext* fmt, const AVStream* st, std::int64_t file_bytes) {
    const int rate = st->codecpar->sample_rate;
    const double seconds = std::min(stated_seconds(fmt, st), MAX_RESERVE_S);
    if (!is_playable_rate(rate) || !(seconds > 0.0) || file_bytes <= 0) return 0;
    const double stated = seconds * rate;
    const double wanted = stated + stated / 100.0 + rate / 4.0;
    const double file_can_hold = double(file_bytes) * double(MAX_FRAMES_PER_FILE_BYTE);
    return static_cast<std::size_t>(std::min(wanted, file_can_hold));
}

// Gives v a fresh buffer for `frames` frames, keeping its samples. The new memory is advised for huge
// pages before anything is written to it: a four-minute song then costs about forty page faults per
// channel instead of twenty thousand.
void reserve_on_huge_pages(std::vector<float>& v, std::size_t frames) {
    if (frames <= v.capacity()) return;
    std::vector<float> bigger;
    bigger.reserve(frames);
    advise_huge_pages(bigger.data(), frames * sizeof(float));
    bigger.assign(v.begin(), v.end());
    v.swap(bigger);
}

// A NaN or infinity from a float file would poison the stretcher and the mix; it plays as silence.
// Written as a comparison rather than a test, so the loops around it have no branch and vectorize.
inline float finite_or_zero(float s) {
    return std::fabs(s) <= FLT_MAX ? s : 0.0f;
}

// Writes the first two channels of n frames of samples of type T into l and r; one-channel blocks go
// to both. Planar blocks have a plane per channel, interleaved ones hold frame i's channel c at
// data[0][i * channels + c]. Two-channel interleaved data, the common case, gets a loop of its own
// with a constant stride.
template <class T, class ToFloat>
void convert_block(const AVFrame& frame, bool planar, int channels, std::size_t n, float* l, float* r,
                   ToFloat to_float) {
    const int second = channels >= 2 ? 1 : 0;
    if (planar) {
        const T* a = reinterpret_cast<const T*>(frame.extended_data[0]);
        const T* b = reinterpret_cast<const T*>(frame.extended_data[second]);
        for (std::size_t i = 0; i < n; ++i) l[i] = to_float(a[i]);
        for (std::size_t i = 0; i < n; ++i) r[i] = to_float(b[i]);
        return;
    }
    const T* p = reinterpret_cast<const T*>(frame.extended_data[0]);
    if (channels == 2) {
        for (std::size_t i = 0; i < n; ++i) {
            l[i] = to_float(p[2 * i]);
            r[i] = to_float(p[2 * i + 1]);
        }
        return;
    }
    const auto stride = static_cast<std::size_t>(channels);
    for (std::size_t i = 0; i < n; ++i) {
        l[i] = to_float(p[i * stride]);
        r[i] = to_float(p[i * stride + second]);
    }
}

// Appends decoded blocks to the two channel vectors. The reservation comes from the stated duration;
// a block that does not fit grows them by half. Reserved but unwritten capacity is never touched, so
// it costs address space, not resident memory.
class TrackBuilder {
  public:
    // An implausible reservation that the system refuses is dropped: the track then grows as needed.
    void reserve(std::size_t frames) {
        if (frames == 0) return;
        try {
            reserve_on_huge_pages(left_, frames);
            reserve_on_huge_pages(right_, frames);
        } catch (const std::bad_alloc&) {
        }
    }

    // Appends the first two channels of one decoded block, converted straight from the codec's
    // buffers into the song. Blocks without channels are skipped.
    void append(const AVFrame& frame) {
        const int channels = frame.ch_layout.nb_channels;
        if (channels <= 0 || frame.nb_samples < 0) return;
        sample_rate_ = static_cast<std::uint32_t>(std::max(frame.sample_rate, 0));
        const auto n = static_cast<std::size_t>(frame.nb_samples);
        if (n == 0) return;
        const std::size_t old_size = left_.size();
        if (old_size + n > left_.capacity()) {
            const std::size_t grown = std::max(old_size + n, left_.capacity() + left_.capacity() / 2);
            reserve_on_huge_pages(left_, grown);
            reserve_on_huge_pages(right_, grown);
        }
        // resize zero-fills the block's room first (a vector offers no other way to grow); the block
        // is small, so the conversion then overwrites it in the cache.
        left_.resize(old_size + n);
        right_.resize(old_size + n);
        float* l = left_.data() + old_size;
        float* r = right_.data() + old_size;

        const auto fmt = static_cast<AVSampleFormat>(frame.format);
        const bool planar = av_sample_fmt_is_planar(fmt) != 0;
        switch (av_get_packed_sample_fmt(fmt)) {
            case AV_SAMPLE_FMT_U8:
                convert_block<std::uint8_t>(frame, planar, channels, n, l, r, [](std::uint8_t s) {
                    return (float(s) - 128.0f) * (1.0f / 128.0f);
                });
                break;
            case AV_SAMPLE_FMT_S16:
                convert_block<std::int16_t>(frame, planar, channels, n, l, r,
                                            [](std::int16_t s) { return float(s) * (1.0f / 32768.0f); });
                break;
            case AV_SAMPLE_FMT_S32:
                convert_block<std::int32_t>(frame, planar, channels, n, l, r, [](std::int32_t s) {
                    return float(double(s) * (1.0 / 2147483648.0));
                });
                break;
            case AV_SAMPLE_FMT_S64:
                convert_block<std::int64_t>(frame, planar, channels, n, l, r, [](std::int64_t s) {
                    return float(double(s) * (1.0 / 9223372036854775808.0));
                });
                break;
            case AV_SAMPLE_FMT_FLT:
                convert_block<float>(frame, planar, channels, n, l, r, finite_or_zero);
                break;
            case AV_SAMPLE_FMT_DBL:
                convert_block<double>(frame, planar, channels, n, l, r,
                                      [](double s) { return finite_or_zero(float(s)); });
                break;
            default:
                // No decoder produces another format; the block stays silent, as resize left it.
                break;
        }
    }

    bool empty() const { return left_.empty(); }
    std::size_t frames() const { return left_.size(); }

    DecodedTrack finish(std::optional<std::string> read_error) {
        // No shrink_to_fit: it would copy the whole song while the old buffers still exist, and the
        // unused tail of the reservation was never touched.
        DecodedTrack track;
        track.left = std::move(left_);
        track.right = std::move(right_);
        track.sample_rate = sample_rate_;
        track.read_error = std::move(read_error);
        return track;
    }

  private:
    std::vector<float> left_;
    std::vector<float> right_;
    std::uint32_t sample_rate_ = 0;
};

// Notices when reading stops before the file's end: a read or container error, a last packet that the
// file cut short, or packets ending well before the duration the stream's header states (a truncated
// download or copy). Damaged packets in between are a matter for the decoder, not for this.
class ReadWatch {
  public:
    ReadWatch(const AVFormatContext& format, const AVStream& stream) {
        // Only a duration read from the headers says where the stream should end; one estimated from
        // the bit rate or the file's last timestamps follows the file as it is.
        if (format.duration_estimation_method == AVFMT_DURATION_FROM_STREAM &&
            stream.duration != AV_NOPTS_VALUE && stream.duration > 0 && stream.time_base.num > 0 &&
            stream.time_base.den > 0) {
            const std::int64_t start = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
            stated_end_ = start + stream.duration;
            tolerance_ = av_rescale_q(std::int64_t(CUT_SHORT_TOLERANCE_S * 1000.0), AVRational{1, 1000},
                                      stream.time_base);
        }
    }

    // Each packet of the chosen stream, before it is decoded.
    void packet(const AVPacket& pkt) {
        last_cut_short_ = (pkt.flags & AV_PKT_FLAG_CORRUPT) != 0;
        const std::int64_t ts = pkt.pts != AV_NOPTS_VALUE ? pkt.pts : pkt.dts;
        if (ts != AV_NOPTS_VALUE) {
            const std::int64_t end = ts + std::max<std::int64_t>(pkt.duration, 0);
            if (!seen_end_ || end > last_end_) last_end_ = end;
            seen_end_ = true;
        }
    }

    // The status line for a read that ended with `err` (from av_read_frame), or nothing when the file
    // was read to its end. `io_error` is the byte source's own error, if it had one.
    std::optional<std::string> ended(int err, int io_error) const {
        if (io_error < 0) err = io_error;
        if (err != AVERROR_EOF) return READ_ERROR_PREFIX + av_error_text(err);
        if (last_cut_short_) return READ_ERROR_PREFIX + av_error_text(AVERROR_EOF);
        if (stated_end_ > 0 && seen_end_ && last_end_ < stated_end_ - tolerance_)
            return READ_ERROR_PREFIX + av_error_text(AVERROR_EOF);
        return std::nullopt;
    }

  private:
    std::int64_t stated_end_ = 0;  // in the stream's time base; 0 when the header states nothing
    std::int64_t tolerance_ = 0;   // CUT_SHORT_TOLERANCE_S in the stream's time base
    std::int64_t last_end_ = 0;    // end of the latest packet read, in the stream's time base
    bool seen_end_ = false;
    bool last_cut_short_ = false;  // the latest packet was shorter than its container said
};

tl::expected<DecodedTrack, std::string> decode_opened(FileSource& source, const std::filesystem::path& path) {
    using Fail = tl::unexpected<std::string>;
    const std::string format_prefix = FORMAT_PREFIX;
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
    // A rate the header states is checked before anything is decoded or reserved; 0 means the
    // blocks will tell, and each block is checked as it comes.
    const int stated_rate = chosen->codecpar->sample_rate;
    if (stated_rate != 0 && !is_playable_rate(stated_rate)) return Fail(unplayable_rate_message(stated_rate));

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
    track.reserve(reservation_frames(format.get(), chosen, source.size_bytes));
    ReadWatch watch(*format, *chosen);

    // Takes every block the decoder has ready. Returns the failure that ends the job, or nothing.
    auto receive_all = [&]() -> std::optional<std::string> {
        for (;;) {
            const int r = avcodec_receive_frame(decoder.get(), frame.get());
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return std::nullopt;
            if (r < 0) {
                if (is_corrupt_packet_error(r)) continue;
                return decode_prefix + av_error_text(r);
            }
            if (frame->ch_layout.nb_channels > 0 && !is_playable_rate(frame->sample_rate))
                return unplayable_rate_message(frame->sample_rate);
            track.append(*frame);
            av_frame_unref(frame.get());
        }
    };

    std::optional<std::string> read_error;
    for (;;) {
        // Any read failure, the end of the file included, ends the track with what was decoded; one
        // before the end is said on the status line.
        err = av_read_frame(format.get(), packet.get());
        if (err < 0) {
            read_error = watch.ended(err, format->pb ? format->pb->error : 0);
            break;
        }
        if (packet->stream_index != chosen->index) {
            av_packet_unref(packet.get());
            continue;
        }
        watch.packet(*packet);
        err = avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        if (err < 0 && err != AVERROR(EAGAIN) && !is_corrupt_packet_error(err))
            return Fail(decode_prefix + av_error_text(err));
        if (auto failure = receive_all()) return Fail(std::move(*failure));
    }
    // Drain: decoders with a delay (AAC, Vorbis, ...) still hold the last blocks.
    err = avcodec_send_packet(decoder.get(), nullptr);
    if (err < 0 && err != AVERROR_EOF && !is_corrupt_packet_error(err))
        return Fail(decode_prefix + av_error_text(err));
    if (auto failure = receive_all()) return Fail(std::move(*failure));

    if (track.empty()) return Fail(std::string("소리 데이터를 읽지 못했어요"));
    return track.finish(std::move(read_error));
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
