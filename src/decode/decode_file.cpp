#include "decode/decode_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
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
#include <libavutil/avstring.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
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

// The up-front reservation follows the stream's stated duration, within the song's limits and no
// more than a file of this size can plausibly hold. The densest real audio is speech at a few kbit/s
// (6 kbit/s at 48 kHz is 64 frames per byte); a file that decodes to more, such as long silence in
// FLAC, simply grows as it is decoded, up to the limits.
constexpr std::int64_t MAX_FRAMES_PER_FILE_BYTE = 64;

// FFmpeg's own allocations while it probes and demuxes: the largest single block it may take (real
// headers, indexes and cover pictures stay far below; a header claiming a gigabyte-long tag does
// not), the bytes and the media time it may read to learn the streams, and how many streams a file
// may declare.
constexpr std::size_t MAX_FFMPEG_BLOCK_BYTES = 64u << 20;
constexpr const char* PROBE_BYTES = "2097152";
constexpr const char* ANALYZE_US = "5000000";
constexpr const char* MAX_STREAMS = "64";

// The containers a backing track comes in: audio files, raw audio streams and the usual video files.
// All of them read only the stream they are given. Playlists and manifests (HLS, DASH, SDP, RTP,
// concat scripts, IMF) open other files and network addresses, image and subtitle readers hold no
// song, and the synthesisers (tracker modules, game music) make hours of sound from a few bytes:
// none of them is on the list. Names as FFmpeg's demuxers call themselves.
constexpr const char* ALLOWED_FORMATS =
    "aac,ac3,aiff,alaw,amr,amrnb,amrwb,ape,asf,au,avi,caf,dsf,dts,dtshd,dv,eac3,f32be,f32le,f64be,"
    "f64le,flac,flv,g722,g726,g726le,gsm,iff,ircam,loas,matroska,mlp,mmf,mov,mp3,mpc,mpc8,mpeg,mpegts,"
    "mulaw,mxf,nistsphere,nut,ogg,oma,qcp,rm,s16be,s16le,s24be,s24le,s32be,s32le,s8,shn,sln,sox,tak,"
    "truehd,tta,u16be,u16le,u24be,u24le,u32be,u32le,u8,voc,w64,wav,wv,xwma";
// Matches no protocol: nothing a demuxer names is opened through FFmpeg's own I/O.
constexpr const char* NO_PROTOCOLS = "none";

// The stated duration reaches past the last packet read by more than this: the file ends early.
constexpr double CUT_SHORT_TOLERANCE_S = 0.5;

const char* const FORMAT_PREFIX = "지원하지 않는 파일 형식이에요: ";
const char* const READ_ERROR_PREFIX = "파일을 끝까지 읽지 못했어요: ";
const char* const DECODE_PREFIX = "디코딩 실패: ";

// FFmpeg prints to stderr by default; the program shows only its own one-line messages. The level and
// the allocation bound are process-wide (only the decoder uses FFmpeg), so they are set once, by
// whichever thread decodes first.
void configure_ffmpeg() {
    static const bool configured = [] {
        av_log_set_level(AV_LOG_QUIET);
        av_max_alloc(MAX_FFMPEG_BLOCK_BYTES);
        return true;
    }();
    (void)configured;
}

// Every audio decoder FFmpeg has, comma-separated: what stream probing may open. Video and image
// decoders never run on a song's cover picture or video track.
const std::string& audio_decoder_names() {
    // Never destroyed: a decode job still running while the program ends (job threads are not
    // joined) must not find it freed by the static destructors.
    static const std::string& names = *new std::string([] {
        std::string list;
        void* it = nullptr;
        while (const AVCodec* c = av_codec_iterate(&it)) {
            if (c->type != AVMEDIA_TYPE_AUDIO || !av_codec_is_decoder(c)) continue;
            if (!list.empty()) list += ',';
            list += c->name;
        }
        return list;
    }());
    return names;
}

// The machine's memory in bytes, or 0 when the system does not say.
std::size_t physical_memory_bytes() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return std::size_t(pages) * std::size_t(page);
}

// "3시간", "90분" or "45초": the length limit as the message says it.
std::string length_text(double seconds) {
    const auto whole = static_cast<long long>(std::clamp(seconds, 0.0, 1e15));
    if (whole >= 3600 && whole % 3600 == 0) return std::to_string(whole / 3600) + "시간";
    if (whole >= 60 && whole % 60 == 0) return std::to_string(whole / 60) + "분";
    return std::to_string(whole) + "초";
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
    int fd = -1;
    std::int64_t size_bytes = -1;
    const std::function<bool()>* stop = nullptr;  // the caller's stop request; may be empty

    FileSource() = default;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;
    ~FileSource() {
        if (fd >= 0) ::close(fd);
    }
    bool stop_requested() const { return stop && *stop && (*stop)(); }
};

int read_file_source(void* opaque, std::uint8_t* buf, int buf_size) {
    auto* src = static_cast<FileSource*>(opaque);
    // AVERROR_EXIT ends probing and reading alike; the decode loop then reports the stop.
    if (src->stop_requested()) return AVERROR_EXIT;
    for (;;) {
        const ssize_t got = ::read(src->fd, buf, std::size_t(buf_size));
        if (got > 0) return static_cast<int>(got);
        if (got == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seek_file_source(void* opaque, std::int64_t offset, int whence) {
    auto* src = static_cast<FileSource*>(opaque);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE) return src->size_bytes;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) return AVERROR(EINVAL);
    const off_t pos = ::lseek(src->fd, off_t(offset), whence);
    if (pos < 0) return AVERROR(errno);
    return static_cast<std::int64_t>(pos);
}

// Refuses every further file or address a demuxer asks for: a song is the one file it was given.
int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

int interrupt_on_stop(void* opaque) {
    return static_cast<const FileSource*>(opaque)->stop_requested() ? 1 : 0;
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
// durations estimated from the bit rate; at most max_seconds and what a file of this size can hold.
// 0 when nothing is stated or the file's size is unknown.
std::size_t reservation_frames(const AVFormatContext* fmt, const AVStream* st, std::int64_t file_bytes,
                               double max_seconds) {
    const int rate = st->codecpar->sample_rate;
    const double seconds = std::min(stated_seconds(fmt, st), max_seconds);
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

// Appends decoded blocks to the two channel vectors, within the song's length and memory limits. The
// reservation comes from the stated duration; a block that does not fit moves them to the whole
// allowance. Reserved but unwritten capacity is never touched, so it costs address space, not
// resident memory.
class TrackBuilder {
  public:
    // max_seconds: the longest track, at the rate of its blocks; max_bytes: the most its two channels
    // may take.
    TrackBuilder(double max_seconds, std::size_t max_bytes)
        : max_seconds_(max_seconds), max_frames_(max_bytes / (2 * sizeof(float))) {}

    // An implausible reservation that the system refuses is dropped: the track then grows as needed.
    void reserve(std::size_t frames) {
        frames = std::min(frames, max_frames_);
        if (frames == 0) return;
        try {
            reserve_on_huge_pages(left_, frames);
            reserve_on_huge_pages(right_, frames);
        } catch (const std::bad_alloc&) {
        }
    }

    // Appends the first two channels of one decoded block, converted straight from the codec's
    // buffers into the song. Blocks without channels are skipped. A block that would take the track
    // past its limits is not appended; the result is then the failure message.
    std::optional<std::string> append(const AVFrame& frame) {
        const int channels = frame.ch_layout.nb_channels;
        if (channels <= 0 || frame.nb_samples < 0) return std::nullopt;
        sample_rate_ = static_cast<std::uint32_t>(std::max(frame.sample_rate, 0));
        const auto n = static_cast<std::size_t>(frame.nb_samples);
        if (n == 0) return std::nullopt;
        const std::size_t old_size = left_.size();
        const double by_length = max_seconds_ * double(sample_rate_);
        const std::size_t limit = by_length < double(max_frames_) ? std::size_t(by_length) : max_frames_;
        if (old_size + n > limit) {
            if (limit == max_frames_)
                return DECODE_PREFIX + ("곡이 메모리 한도를 넘어요 (최대 " +
                                        std::to_string(max_frames_ * 2 * sizeof(float) >> 20) + " MB)");
            return DECODE_PREFIX + ("곡이 너무 길어요 (최대 " + length_text(max_seconds_) + ")");
        }
        if (old_size + n > left_.capacity()) {
            // The header understated the length: the track takes the whole allowance at once. It is
            // address space until written, and the samples so far are copied this once, so the peak
            // stays near the track's own size (growing by half would hold two copies at each step).
            // A system that refuses so large a reservation gets growth by half, within the limit.
            try {
                reserve_on_huge_pages(left_, limit);
                reserve_on_huge_pages(right_, limit);
            } catch (const std::bad_alloc&) {
                const std::size_t grown =
                    std::min(std::max(old_size + n, left_.capacity() + left_.capacity() / 2), limit);
                reserve_on_huge_pages(left_, grown);
                reserve_on_huge_pages(right_, grown);
            }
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
        return std::nullopt;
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
    double max_seconds_;
    std::size_t max_frames_;  // frames the memory limit allows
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

// The byte limit of the song's two channels: the caller's, else a quarter of the machine's memory.
std::size_t track_byte_limit(const DecodeLimits& limits) {
    if (limits.max_track_bytes > 0) return limits.max_track_bytes;
    const std::size_t machine = physical_memory_bytes();
    // A system that does not say gets the room of three hours at 48 kHz.
    return machine > 0 ? machine / 4 : std::size_t(3) * 3600 * 48000 * 2 * sizeof(float);
}

tl::expected<DecodedTrack, std::string> decode_opened(FileSource& source, const std::filesystem::path& path,
                                                      const DecodeLimits& limits) {
    using Fail = tl::unexpected<std::string>;
    const std::string format_prefix = FORMAT_PREFIX;
    const std::string codec_prefix = "지원하지 않는 코덱이에요 (Opus 등): ";
    const std::string decode_prefix = DECODE_PREFIX;
    const std::string stopped = decode_prefix + "중단했어요";

    auto* io_buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_BYTES));
    if (!io_buffer) return Fail(format_prefix + av_error_text(AVERROR(ENOMEM)));
    std::unique_ptr<AVIOContext, AvioDeleter> io(avio_alloc_context(
        io_buffer, IO_BUFFER_BYTES, 0, &source, read_file_source, nullptr, seek_file_source));
    if (!io) {
        av_free(io_buffer);
        return Fail(format_prefix + av_error_text(AVERROR(ENOMEM)));
    }
    io->seekable = AVIO_SEEKABLE_NORMAL;

    // The container is told from the content (and the name's extension) before any demuxer reads a
    // header; one that is not on the list is refused here, before it can open anything.
    const std::string hint = probe_hint_name(path);
    const AVInputFormat* input_format = nullptr;
    int err = av_probe_input_buffer2(io.get(), &input_format, hint.c_str(), nullptr, 0, 0);
    if (source.stop_requested()) return Fail(stopped);
    if (err < 0) return Fail(format_prefix + av_error_text(err));
    if (av_match_list(input_format->name, ALLOWED_FORMATS, ',') <= 0) {
        const char* long_name = input_format->long_name ? input_format->long_name : input_format->name;
        return Fail(format_prefix + long_name + " (" + input_format->name + ")");
    }

    AVFormatContext* raw_format = avformat_alloc_context();
    if (!raw_format) return Fail(format_prefix + av_error_text(AVERROR(ENOMEM)));
    raw_format->pb = io.get();
    raw_format->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw_format->io_open = refuse_nested_open;
    raw_format->interrupt_callback = AVIOInterruptCB{interrupt_on_stop, &source};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", ALLOWED_FORMATS, 0);
    av_dict_set(&options, "protocol_whitelist", NO_PROTOCOLS, 0);
    av_dict_set(&options, "codec_whitelist", audio_decoder_names().c_str(), 0);
    av_dict_set(&options, "probesize", PROBE_BYTES, 0);
    av_dict_set(&options, "analyzeduration", ANALYZE_US, 0);
    av_dict_set(&options, "max_streams", MAX_STREAMS, 0);
    // On failure avformat_open_input frees the context and nulls the pointer.
    err = avformat_open_input(&raw_format, hint.c_str(), input_format, &options);
    av_dict_free(&options);
    std::unique_ptr<AVFormatContext, FormatDeleter> format(raw_format);
    if (source.stop_requested()) return Fail(stopped);
    if (err < 0) return Fail(format_prefix + av_error_text(err));
    // Fills in streams that only show up in packets and codec parameters the header left out. Its
    // failure is not fatal: the streams found so far are still usable.
    avformat_find_stream_info(format.get(), nullptr);
    if (source.stop_requested()) return Fail(stopped);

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

    TrackBuilder track(limits.max_seconds, track_byte_limit(limits));
    track.reserve(reservation_frames(format.get(), chosen, source.size_bytes, limits.max_seconds));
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
            if (auto too_much = track.append(*frame)) return too_much;
            av_frame_unref(frame.get());
        }
    };

    std::optional<std::string> read_error;
    for (;;) {
        if (source.stop_requested()) return Fail(stopped);
        // Any read failure, the end of the file included, ends the track with what was decoded; one
        // before the end is said on the status line.
        err = av_read_frame(format.get(), packet.get());
        if (err < 0) {
            if (source.stop_requested()) return Fail(stopped);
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

std::string system_error_text(int error) {
    return error ? std::generic_category().message(error) : std::string("unknown error");
}

}  // namespace

tl::expected<DecodedTrack, std::string> decode_file(const std::filesystem::path& path) {
    return decode_file(path, DecodeLimits{});
}

tl::expected<DecodedTrack, std::string> decode_file(const std::filesystem::path& path,
                                                    const DecodeLimits& limits) {
    configure_ffmpeg();
    const std::string open_prefix = "파일을 열 수 없어요: ";

    // Only a regular file is a song. O_NONBLOCK: opening a named pipe would otherwise wait for a
    // writer, forever; a device (/dev/zero) never ends. Neither is read.
    FileSource source;
    source.stop = &limits.stop;
    source.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (source.fd < 0) return tl::unexpected(open_prefix + system_error_text(errno));
    struct stat info {};
    if (::fstat(source.fd, &info) != 0) return tl::unexpected(open_prefix + system_error_text(errno));
    if (S_ISDIR(info.st_mode)) return tl::unexpected(open_prefix + system_error_text(EISDIR));
    if (!S_ISREG(info.st_mode)) return tl::unexpected(open_prefix + "일반 파일이 아니에요");
    const int flags = ::fcntl(source.fd, F_GETFL);
    if (flags >= 0) ::fcntl(source.fd, F_SETFL, flags & ~O_NONBLOCK);
    source.size_bytes = static_cast<std::int64_t>(info.st_size);

    try {
        return decode_opened(source, path, limits);
    } catch (const std::bad_alloc&) {
        return tl::unexpected(DECODE_PREFIX + av_error_text(AVERROR(ENOMEM)));
    }
}
