#include "audio/audio_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/logging.h"

namespace tesk::audio {
namespace fs = std::filesystem;
namespace {

// The demuxers of the offered file types (mov covers m4a, matroska webm, asf
// wma). Anything else — hls, concat, image sequences, playlists — can make a
// crafted file pull in other files or URLs, so FFmpeg may not pick it.
constexpr const char* ALLOWED_DEMUXERS = "mp3,mov,wav,aac,ogg,flac,matroska,asf,caf,aiff";

// Encoders pad and containers round; a decoded file may fall this far short
// of its declared length and still count as whole.
constexpr double LENGTH_SLACK_S = 0.25;
constexpr double LENGTH_SLACK_FRACTION = 0.01;

// The most samples a decoded file may hold: the longest allowed audio, with
// the slack for an encoder's padding.
constexpr size_t MAX_SAMPLES =
    static_cast<size_t>((MAX_AUDIO_FILE_DURATION_S + LENGTH_SLACK_S) * config::SAMPLE_RATE);

struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecFreer {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct ResamplerFreer {
    void operator()(SwrContext* context) const { swr_free(&context); }
};
struct DictionaryFreer {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;
using CodecPtr = std::unique_ptr<AVCodecContext, CodecFreer>;
using FramePtr = std::unique_ptr<AVFrame, FrameFreer>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFreer>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerFreer>;
using DictionaryPtr = std::unique_ptr<AVDictionary, DictionaryFreer>;

std::string av_error_text(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    return text;
}

// FFmpeg prints to stderr by default; its warnings about odd files belong in
// the log, at debug level, since the caller reports the outcome itself.
void route_ffmpeg_log(void* context, int level, const char* format, va_list arguments) {
    if (level > AV_LOG_WARNING) return;
    char line[1024];
    int print_prefix = 1;
    if (av_log_format_line2(context, level, format, arguments, line, sizeof line, &print_prefix) <
        0) {
        return;
    }
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    try {
        logging::get("audio_file")->debug("FFmpeg: {}", text);
    } catch (...) {
        // A log line is not worth unwinding through FFmpeg for.
    }
}

void install_ffmpeg_log_route() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(route_ffmpeg_log); });
}

bool is_access_error(int error) {
    return error == AVERROR(ENOENT) || error == AVERROR(EACCES) || error == AVERROR(EPERM) ||
           error == AVERROR(EISDIR) || error == AVERROR(EIO);
}

class Decoder {
  public:
    explicit Decoder(const fs::path& path) : name_(path.filename().string()) {
        open(path);
        open_codec();
    }
    ~Decoder() { av_channel_layout_uninit(&in_layout_); }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    AudioBuffer run() {
        while (true) {
            const int status = av_read_frame(format_.get(), packet_.get());
            if (status == AVERROR_EOF) break;
            if (status < 0) throw damaged();
            if (packet_->stream_index == stream_->index) decode(packet_.get());
            av_packet_unref(packet_.get());
        }
        decode(nullptr);
        flush_resampler();
        if (output_.empty() && rejected_packets_ > 0) {
            throw AudioFileError(fmt::format("the audio in \"{}\" could not be decoded", name_));
        }
        check_complete();
        trim_padding();
        return std::move(output_);
    }

  private:
    void open(const fs::path& path) {
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        av_dict_set(&options, "format_whitelist", ALLOWED_DEMUXERS, 0);
        // The explicit scheme keeps a name such as "http:x.mp3" a local file.
        const std::string url = "file:" + fs::absolute(path).string();
        AVFormatContext* context = nullptr;
        const int status = avformat_open_input(&context, url.c_str(), nullptr, &options);
        DictionaryPtr unused_options(options);
        if (status < 0) {
            if (is_access_error(status)) {
                throw AudioFileError(
                    fmt::format("cannot read \"{}\": {}", name_, av_error_text(status)));
            }
            throw AudioFileError(
                fmt::format("\"{}\" is damaged or not a supported audio file", name_));
        }
        format_.reset(context);
        if (avformat_find_stream_info(format_.get(), nullptr) < 0) throw damaged();
        const int index =
            av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (index < 0) throw AudioFileError(fmt::format("\"{}\" has no audio track", name_));
        stream_ = format_->streams[index];
        for (unsigned i = 0; i < format_->nb_streams; ++i) {
            if (static_cast<int>(i) != index) format_->streams[i]->discard = AVDISCARD_ALL;
        }
    }

    void open_codec() {
        const AVCodec* codec = avcodec_find_decoder(stream_->codecpar->codec_id);
        if (!codec) {
            throw AudioFileError(fmt::format("the audio format of \"{}\" ({}) is not supported",
                                             name_, avcodec_get_name(stream_->codecpar->codec_id)));
        }
        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_ || avcodec_parameters_to_context(codec_.get(), stream_->codecpar) < 0 ||
            avcodec_open2(codec_.get(), codec, nullptr) < 0) {
            throw AudioFileError(fmt::format("cannot decode the audio of \"{}\"", name_));
        }
        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        if (!frame_ || !packet_) throw std::bad_alloc();
        // A file that says it is too long is refused before any decoding.
        // What it says reserves nothing: the buffer grows with what is
        // actually decoded, and the decoded length is capped on its own.
        if (declared_seconds() > MAX_AUDIO_FILE_DURATION_S + LENGTH_SLACK_S) throw too_long();
    }

    // Sends one packet (null: end of stream) and converts every frame it
    // yields. A packet the decoder refuses is skipped, as players do.
    void decode(const AVPacket* packet) {
        int status = avcodec_send_packet(codec_.get(), packet);
        if (status == AVERROR_INVALIDDATA) {
            ++rejected_packets_;
            return;
        }
        if (status < 0 && status != AVERROR_EOF) throw damaged();
        while (true) {
            status = avcodec_receive_frame(codec_.get(), frame_.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
            if (status == AVERROR_INVALIDDATA) {
                ++rejected_packets_;
                continue;
            }
            if (status < 0) throw damaged();
            resample(frame_.get());
            av_frame_unref(frame_.get());
        }
    }

    void resample(const AVFrame* frame) {
        if (!resampler_ || frame->format != in_format_ || frame->sample_rate != in_rate_ ||
            av_channel_layout_compare(&frame->ch_layout, &in_layout_) != 0) {
            flush_resampler();
            make_resampler(frame);
        }
        convert(const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
    }

    // All channels averaged into one. FFmpeg's own downmix weights channels
    // by their position and scales stereo by 1/√2, which is not the mix wanted.
    void make_resampler(const AVFrame* frame) {
        const int channels = frame->ch_layout.nb_channels;
        if (channels <= 0 || frame->sample_rate <= 0) throw damaged();
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        if (swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, config::SAMPLE_RATE,
                                // Only read; the 5.1 API lacks the const.
                                const_cast<AVChannelLayout*>(&frame->ch_layout),
                                static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0,
                                nullptr) < 0) {
            throw damaged();
        }
        resampler_.reset(raw);
        const std::vector<double> matrix(channels, 1.0 / channels);
        if (swr_set_matrix(resampler_.get(), matrix.data(), channels) < 0 ||
            swr_init(resampler_.get()) < 0) {
            throw damaged();
        }
        in_format_ = frame->format;
        in_rate_ = frame->sample_rate;
        av_channel_layout_uninit(&in_layout_);
        av_channel_layout_copy(&in_layout_, &frame->ch_layout);
    }

    // Null input drains what the resampler still holds.
    int convert(const uint8_t** input, int count) {
        const int room = swr_get_out_samples(resampler_.get(), count);
        if (room < 0) throw damaged();
        const size_t used = output_.size();
        if (used + room > output_.capacity()) {
            // Doubling as a vector would, but never beyond the cap.
            output_.reserve(std::min(std::max(2 * output_.capacity(), used + room), MAX_SAMPLES + room));
        }
        output_.resize(used + room);
        auto* target = reinterpret_cast<uint8_t*>(output_.data() + used);
        const int written = swr_convert(resampler_.get(), &target, room, input, count);
        if (written < 0) throw damaged();
        output_.resize(used + written);
        if (output_.size() > MAX_SAMPLES) throw too_long();
        return written;
    }

    void flush_resampler() {
        if (!resampler_) return;
        while (convert(nullptr, 0) > 0) {
        }
    }

    // The length the container promises, or 0 when it only guesses (from the
    // bit rate) or says nothing.
    double declared_seconds() const {
        if (format_->duration_estimation_method == AVFMT_DURATION_FROM_BITRATE) return 0;
        if (stream_->duration != AV_NOPTS_VALUE)
            return stream_->duration * av_q2d(stream_->time_base);
        if (format_->duration != AV_NOPTS_VALUE) return format_->duration / double(AV_TIME_BASE);
        return 0;
    }

    // Most readers stop quietly at a cut-off end; the container's promised
    // length is what tells a cut file from a short one.
    void check_complete() const {
        const double declared = declared_seconds();
        const double decoded = output_.size() / double(config::SAMPLE_RATE);
        if (declared > 0 &&
            decoded + LENGTH_SLACK_S + LENGTH_SLACK_FRACTION * declared < declared) {
            throw damaged();
        }
    }

    // Encoders fill the last frame with silence that some containers (MP4)
    // mark only through the track length, which FFmpeg 5 does not apply.
    void trim_padding() {
        const double declared = declared_seconds();
        const double excess = output_.size() / double(config::SAMPLE_RATE) - declared;
        if (declared > 0 && excess > 0 && excess <= LENGTH_SLACK_S) {
            output_.resize(static_cast<size_t>(std::lround(declared * config::SAMPLE_RATE)));
        }
    }

    AudioFileError too_long() const {
        return AudioFileError(fmt::format("\"{}\" is too long: audio files of up to {} hours can be transcribed",
                                          name_, MAX_AUDIO_FILE_DURATION_S / 3600));
    }

    AudioFileError damaged() const {
        return AudioFileError(fmt::format("\"{}\" is damaged or incomplete", name_));
    }

    std::string name_;
    FormatPtr format_;
    AVStream* stream_ = nullptr;  // owned by format_
    CodecPtr codec_;
    FramePtr frame_;
    PacketPtr packet_;
    ResamplerPtr resampler_;
    int in_format_ = -1;
    int in_rate_ = 0;
    AVChannelLayout in_layout_{};
    int rejected_packets_ = 0;
    AudioBuffer output_;
};

}  // namespace

AudioBuffer decode_audio_file(const fs::path& path) {
    install_ffmpeg_log_route();
    return Decoder(path).run();
}

}  // namespace tesk::audio
