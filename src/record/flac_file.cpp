/*
 * Writes a 24-bit FLAC file with FFmpeg's encoder and FLAC muxer. The muxer's output goes through
 * custom write and seek callbacks onto a file descriptor owned by FlacFileState. create opens the
 * file exclusively, sets up the encoder, the muxer and one reusable frame, and writes the header.
 * write fills that frame from interleaved floats and sends each full frame, and finish sends the
 * partial frame, flushes the encoder and writes the trailer. After every flushed packet,
 * good_bytes and good_frames mark the last whole block, so fail can truncate back to it and patch
 * the frame count. The first failure text is kept and returned by later calls.
 */
#include "record/flac_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace {

constexpr int IO_BUFFER_BYTES = 1 << 16;
// STREAMINFO starts 8 bytes into the file ("fLaC" and its block header); the 8 bytes from its
// 10th hold the rate, channels, bits per sample and, in the low 36 bits, the total frames.
constexpr off_t TOTAL_FRAMES_OFFSET = 8 + 10;

std::string av_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// Samples as 24-bit values in the top bits of 32-bit integers, which is how the encoder takes them.
std::int32_t to_s24_in_s32(float x) {
    // x == x is false only for NaN, which becomes silence.
    if (!(x == x)) x = 0.0f;  // NaN
    const float clamped = std::clamp(x, -1.0f, 1.0f);
    // 1.0 gives 8388607 × 256 = 2147483392, which fits in int32. 0.5 gives lround(4194303.5) =
    // 4194304, which becomes 1073741824.
    const long v = std::lround(double(clamped) * 8388607.0);
    return std::int32_t(v * 256);
}

}  // namespace

struct FlacFileState {
    std::filesystem::path path;
    int fd = -1;
    // Recorded by create so detached_from_path can tell whether the path still names this file.
    // They stay 0 if fstat failed.
    dev_t device = 0;
    ino_t inode = 0;
    AVCodecContext* codec = nullptr;
    AVFormatContext* format = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    unsigned channels = 0;
    int frame_fill = 0;             // frames now in `frame`
    std::int64_t frames_sent = 0;   // frames handed to the encoder
    int io_errno = 0;               // errno of the first failed write
    std::string failure;            // set once a write failed; nothing is written after that
    off_t good_bytes = 0;           // the file's length after its last whole block
    std::uint64_t good_frames = 0;  // frames in those blocks
    bool finished = false;

    // A custom AVIOContext's buffer is freed apart from the context, through pb->buffer, which
    // holds the buffer in use. The fd is closed last, and a file that was never finished keeps
    // whatever was flushed.
    ~FlacFileState() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        if (format) {
            if (format->pb) {
                av_freep(&format->pb->buffer);
                avio_context_free(&format->pb);
            }
            avformat_free_context(format);
        }
        if (fd >= 0) close(fd);
    }

    // Loops over short writes and retries on EINTR. A zero-byte write counts as ENOSPC.
    static int write_packet(void* opaque, std::uint8_t* data, int size) {
        auto* self = static_cast<FlacFileState*>(opaque);
        // After the first failed write every call returns that same error, so nothing lands after
        // the gap.
        if (self->io_errno) return AVERROR(self->io_errno);
        while (size > 0) {
            const ssize_t n = ::write(self->fd, data, std::size_t(size));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                self->io_errno = n < 0 ? errno : ENOSPC;
                return AVERROR(self->io_errno);
            }
            data += n;
            size -= int(n);
        }
        return 0;
    }
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* self = static_cast<FlacFileState*>(opaque);
        if (whence == AVSEEK_SIZE) {
            struct stat st {};
            return fstat(self->fd, &st) == 0 ? std::int64_t(st.st_size) : AVERROR(errno);
        }
        // AVSEEK_FORCE is masked off, leaving only the SEEK_SET, SEEK_CUR or SEEK_END value that
        // lseek takes.
        const off_t at = lseek(self->fd, off_t(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : std::int64_t(at);
    }

    std::string io_failure_text(int code) const {
        // Prefers the errno saved by write_packet, which names the system's error, over FFmpeg's
        // code.
        return io_errno ? std::string(std::strerror(io_errno)) : av_error_text(code);
    }

    // Hands every packet the encoder has ready to the muxer; each one reaches the disk whole.
    tl::expected<void, std::string> drain() {
        for (;;) {
            int r = avcodec_receive_packet(codec, packet);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r < 0) return fail(av_error_text(r));
            // Read before av_packet_unref, which resets the packet.
            const std::int64_t frames = packet->duration;
            r = av_write_frame(format, packet);
            av_packet_unref(packet);
            if (r >= 0) {
                // Flushing after each packet puts its bytes in the file before good_bytes moves
                // past them.
                avio_flush(format->pb);
                r = format->pb->error;
            }
            if (r < 0 || io_errno) return fail(io_failure_text(r));
            good_bytes = lseek(fd, 0, SEEK_CUR);
            // A negative duration counts as zero frames.
            good_frames += std::uint64_t(std::max<std::int64_t>(frames, 0));
        }
    }

    tl::expected<void, std::string> send_frame(AVFrame* f) {
        // A null frame tells the encoder to flush, and drain then stops at AVERROR_EOF.
        const int r = avcodec_send_frame(codec, f);
        if (r < 0) return fail(av_error_text(r));
        return drain();
    }

    // The first failure: cut the file back to its last whole block and make its header tell how
    // many frames that is, so what was written plays.
    tl::unexpected<std::string> fail(std::string text) {
        if (failure.empty()) {
            failure = std::move(text);
            // good_bytes is 0 until the header is written. If the truncation fails, the header is
            // left alone.
            if (good_bytes > 0 && ftruncate(fd, good_bytes) == 0) {
                std::uint8_t field[8];
                // The 8-byte field is read big-endian into v.
                if (pread(fd, field, sizeof field, TOTAL_FRAMES_OFFSET) == ssize_t(sizeof field)) {
                    std::uint64_t v = 0;
                    for (std::uint8_t b : field) v = (v << 8) | b;
                    // Keeps the top 28 bits (rate, channels, bits) and puts good_frames in the low
                    // 36. For example, good_frames 9216 leaves those 28 bits and a low part of
                    // 9216.
                    v = (v & ~((std::uint64_t(1) << 36) - 1)) |
                        (good_frames & ((std::uint64_t(1) << 36) - 1));
                    for (int i = 7; i >= 0; --i, v >>= 8) field[i] = std::uint8_t(v & 0xff);
                    // Overwrites bytes already on the disk: needs no new space.
                    (void)!pwrite(fd, field, sizeof field, TOTAL_FRAMES_OFFSET);
                }
            }
        }
        return tl::unexpected(failure);
    }
};

FlacFile::FlacFile(std::unique_ptr<FlacFileState> state) : state_(std::move(state)) {}

FlacFile::~FlacFile() = default;

tl::expected<std::unique_ptr<FlacFile>, std::string> FlacFile::create(const std::filesystem::path& path,
                                                                      unsigned channels, unsigned rate_hz,
                                                                      const Tags& tags) {
    auto s = std::make_unique<FlacFileState>();
    s->path = path;
    s->channels = channels;
    // O_EXCL makes an existing path fail with EEXIST instead of being overwritten.
    s->fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);  // read back to mend or copy
    if (s->fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
    struct stat st {};
    if (fstat(s->fd, &st) == 0) {
        s->device = st.st_dev;
        s->inode = st.st_ino;
    }
    // From here on a failure leaves an empty file behind; remove it.
    auto give_up = [&](std::string text) {
        // Resetting first runs ~FlacFileState, which closes the fd and frees the FFmpeg objects
        // before the file is removed.
        s.reset();
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return tl::unexpected(std::move(text));
    };

    const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_FLAC);
    if (!encoder) return give_up("FLAC 인코더가 없어요");
    s->codec = avcodec_alloc_context3(encoder);
    s->frame = av_frame_alloc();
    s->packet = av_packet_alloc();
    if (!s->codec || !s->frame || !s->packet) return give_up(av_error_text(AVERROR(ENOMEM)));
    // S32 with bits_per_raw_sample 24 has the encoder take 24-bit samples held in the top bits.
    s->codec->sample_fmt = AV_SAMPLE_FMT_S32;
    s->codec->bits_per_raw_sample = 24;
    s->codec->sample_rate = int(rate_hz);
    s->codec->time_base = AVRational{1, int(rate_hz)};
    av_channel_layout_default(&s->codec->ch_layout, int(channels));
    if (int r = avcodec_open2(s->codec, encoder, nullptr); r < 0) return give_up(av_error_text(r));

    if (int r = avformat_alloc_output_context2(&s->format, nullptr, "flac", nullptr); r < 0)
        return give_up(av_error_text(r));
    auto* buffer = static_cast<unsigned char*>(av_malloc(IO_BUFFER_BYTES));
    // Write flag 1 and no read callback; the opaque pointer is the state, so write_packet and seek
    // reach its fd.
    s->format->pb = buffer ? avio_alloc_context(buffer, IO_BUFFER_BYTES, 1, s.get(), nullptr,
                                                &FlacFileState::write_packet, &FlacFileState::seek)
                           : nullptr;
    if (!s->format->pb) {
        // avio_alloc_context failed, so the buffer is still owned here.
        av_free(buffer);
        return give_up(av_error_text(AVERROR(ENOMEM)));
    }
    AVStream* stream = avformat_new_stream(s->format, nullptr);
    if (!stream) return give_up(av_error_text(AVERROR(ENOMEM)));
    stream->time_base = s->codec->time_base;
    if (int r = avcodec_parameters_from_context(stream->codecpar, s->codec); r < 0)
        return give_up(av_error_text(r));
    for (const auto& [key, value] : tags) av_dict_set(&s->format->metadata, key.c_str(), value.c_str(), 0);
    if (int r = avformat_write_header(s->format, nullptr); r < 0) return give_up(s->io_failure_text(r));
    avio_flush(s->format->pb);
    if (s->format->pb->error < 0 || s->io_errno) return give_up(s->io_failure_text(s->format->pb->error));
    // From here a failure truncates back no further than the end of the header.
    s->good_bytes = lseek(s->fd, 0, SEEK_CUR);

    s->frame->format = AV_SAMPLE_FMT_S32;
    s->frame->sample_rate = int(rate_hz);
    // Used when the encoder reports no fixed frame size.
    s->frame->nb_samples = s->codec->frame_size > 0 ? s->codec->frame_size : 4608;
    av_channel_layout_copy(&s->frame->ch_layout, &s->codec->ch_layout);
    if (int r = av_frame_get_buffer(s->frame, 0); r < 0) return give_up(av_error_text(r));
    return std::unique_ptr<FlacFile>(new FlacFile(std::move(s)));
}

tl::expected<void, std::string> FlacFile::write(const float* interleaved, std::size_t frames) {
    FlacFileState& s = *state_;
    if (!s.failure.empty()) return tl::unexpected(s.failure);
    const std::size_t c = s.channels;
    while (frames > 0) {
        // Done once per frame before the first sample goes in, since the encoder may still
        // reference the buffer from the last send.
        if (s.frame_fill == 0) {
            if (int r = av_frame_make_writable(s.frame); r < 0) return s.fail(av_error_text(r));
        }
        // Example: with nb_samples 4608, a fill of 4000 and 1000 frames, 608 complete the frame,
        // which is sent, and 392 start the next.
        const std::size_t room = std::size_t(s.frame->nb_samples - s.frame_fill);
        const std::size_t n = std::min(room, frames);
        auto* out = reinterpret_cast<std::int32_t*>(s.frame->data[0]) + std::size_t(s.frame_fill) * c;
        for (std::size_t i = 0; i < n * c; ++i) out[i] = to_s24_in_s32(interleaved[i]);
        interleaved += n * c;
        frames -= n;
        s.frame_fill += int(n);
        if (s.frame_fill == s.frame->nb_samples) {
            // pts counts frames, matching the 1/rate time base.
            s.frame->pts = s.frames_sent;
            s.frames_sent += s.frame->nb_samples;
            s.frame_fill = 0;
            if (auto sent = s.send_frame(s.frame); !sent) return sent;
        }
    }
    return {};
}

tl::expected<void, std::string> FlacFile::finish() {
    FlacFileState& s = *state_;
    if (s.finished) return {};
    s.finished = true;
    if (s.failure.empty()) {
        if (s.frame_fill > 0) {
            const int full = s.frame->nb_samples;
            // The last frame is sent short, then nb_samples is restored.
            s.frame->nb_samples = s.frame_fill;
            s.frame->pts = s.frames_sent;
            s.frames_sent += s.frame_fill;
            s.frame_fill = 0;
            auto sent = s.send_frame(s.frame);
            s.frame->nb_samples = full;
            if (!sent) return sent;
        }
        if (auto sent = s.send_frame(nullptr); !sent) return sent;
        // The trailer rewrites the header in place (total frames, checksum).
        int r = av_write_trailer(s.format);
        if (r >= 0) {
            avio_flush(s.format->pb);
            r = s.format->pb->error;
        }
        if (r < 0 || s.io_errno) return s.fail(s.io_failure_text(r));
    }
    // EINVAL is ignored; fsync gives it for files that cannot be synced.
    if (s.failure.empty() && fsync(s.fd) != 0 && errno != EINVAL) return s.fail(std::strerror(errno));
    return s.failure.empty() ? tl::expected<void, std::string>{} : tl::unexpected(s.failure);
}

std::uint64_t FlacFile::frames_on_disk() const {
    return state_->good_frames;
}

// A path that no longer exists counts as detached, and a different device or inode means it was
// replaced.
bool FlacFile::detached_from_path() const {
    struct stat st {};
    if (stat(state_->path.c_str(), &st) != 0) return true;
    return st.st_dev != state_->device || st.st_ino != state_->inode;
}

// Reads with pread at explicit offsets, so the source fd's own position is left alone. Short
// writes are retried, and a zero-byte write counts as ENOSPC.
tl::expected<void, std::string> FlacFile::copy_to(const std::filesystem::path& path) const {
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0) return tl::unexpected(std::string(std::strerror(errno)));
    char buffer[1 << 16];
    off_t at = 0;
    for (;;) {
        const ssize_t n = pread(state_->fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string text = std::strerror(errno);
            close(out);
            return tl::unexpected(text);
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer + done, std::size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                const std::string text = std::strerror(w < 0 ? errno : ENOSPC);
                close(out);
                return tl::unexpected(text);
            }
            done += w;
        }
        at += n;
    }
    if (close(out) != 0) return tl::unexpected(std::string(std::strerror(errno)));
    return {};
}
