#include "platform/decoder/linux/libav_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace mivo::decoder {
namespace {

// The decoding that runs on this thread: the library's lines go to its report. Lines said on any
// other thread, or at a level milder than an error, are dropped (the library never writes to
// standard error itself).
struct Listener {
    DecodeReport* report = nullptr;
    const AVCodecContext* decoder = nullptr;  // ours, once open: its lines are about the packet it decodes
    bool decoder_said = false;                // since the packet was handed to it
};
thread_local Listener tl_listener;

bool said_by_container(void* context) {
    if (!context) return true;  // a line of no context: the library's own, about the file
    const AVClass* c = *static_cast<const AVClass* const*>(context);
    if (!c) return true;
    const AVClassCategory category = c->get_category ? c->get_category(context) : c->category;
    return category != AV_CLASS_CATEGORY_DECODER;
}

void library_said(void* context, int level, const char* format, va_list args) {
    Listener& l = tl_listener;
    if (!l.report || level > AV_LOG_ERROR) return;
    DecodeReport& report = *l.report;
    if (said_by_container(context)) {
        ++report.container_complaints;
    } else if (context == l.decoder) {
        l.decoder_said = true;
    } else {
        return;  // the decoder that probes the stream's first packets: ours says it again
    }
    ++report.said_count;
    if (report.said.size() >= kMostSaid) return;
    char line[512];
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    if (n < 0) return;
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    report.said.push_back(std::move(text));
}

void listen_to_library() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(library_said); });
}

struct Listening {
    explicit Listening(DecodeReport& r) { tl_listener = Listener{&r, nullptr, false}; }
    ~Listening() { tl_listener = Listener{}; }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
};

std::string error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(code, text, sizeof text) != 0) return "error " + std::to_string(code);
    return text;
}

struct FormatClose {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecClose {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Counts one packet's outcome into the report: its failure ends or lengthens a run.
struct Runs {
    DecodeReport& report;
    std::uint64_t run = 0;
    void packet(const AVPacket& p, bool failed) {
        const std::uint64_t index = report.packets++;
        report.last_failed = failed;
        if (!failed) {
            run = 0;
            return;
        }
        ++report.failed_packets;
        report.longest_failed_run = std::max(report.longest_failed_run, ++run);
        if (report.failed.size() >= kMostFailedKept) return;
        const std::size_t size = p.size > 0 ? static_cast<std::size_t>(p.size) : 0;
        FailedPacket f;
        f.index = index;
        f.pos = p.pos;
        f.size = size;
        f.head.assign(p.data, p.data + std::min(size, kHeadBytes));
        f.tail.assign(p.data + size - std::min(size, kTailBytes), p.data + size);
        report.failed.push_back(std::move(f));
    }
};

// Takes every frame the decoder has ready; false when one came out damaged or was refused.
bool take_frames(AVCodecContext* codec, AVFrame* frame, DecodeReport& report) {
    bool ok = true;
    for (;;) {
        const int r = avcodec_receive_frame(codec, frame);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return ok;
        if (r < 0) return false;
        if (frame->decode_error_flags != 0) ok = false;
        report.samples += static_cast<std::uint64_t>(std::max(frame->nb_samples, 0));
        av_frame_unref(frame);
    }
}

// For each failed packet, how far its end lies from the start of the next packet of any stream in
// the file, by the container's index of every stream's packets.
void measure_neighbours(AVFormatContext* format, DecodeReport& report) {
    std::vector<FailedPacket*> failed;
    for (FailedPacket& f : report.failed)
        if (f.pos >= 0) failed.push_back(&f);
    if (failed.empty()) return;
    std::sort(failed.begin(), failed.end(), [](const FailedPacket* a, const FailedPacket* b) { return a->pos < b->pos; });
    std::vector<std::int64_t> next(failed.size(), -1);
    for (unsigned s = 0; s < format->nb_streams; ++s) {
        AVStream* st = format->streams[s];
        const int entries = avformat_index_get_entries_count(st);
        for (int i = 0; i < entries; ++i) {
            const AVIndexEntry* e = avformat_index_get_entry(st, i);
            if (!e) continue;
            // The failed packet that begins last before this entry: the entry may be its neighbour.
            auto after = std::lower_bound(failed.begin(), failed.end(), e->pos,
                                          [](const FailedPacket* f, std::int64_t at) { return f->pos < at; });
            if (after == failed.begin()) continue;
            const std::size_t k = static_cast<std::size_t>(after - failed.begin()) - 1;
            if (next[k] < 0 || e->pos < next[k]) next[k] = e->pos;
        }
    }
    for (std::size_t k = 0; k < failed.size(); ++k)
        if (next[k] >= 0) failed[k]->to_next = next[k] - (failed[k]->pos + static_cast<std::int64_t>(failed[k]->size));
}

DecodeReport unreadable(DecodeReport report, std::string why) {
    report.opened = DecodeReport::Opened::unreadable;
    report.why = std::move(why);
    return report;
}

}  // namespace

DecodeReport decode_with_libav(const std::filesystem::path& file) {
    listen_to_library();
    DecodeReport report;
    Listening listening(report);

    // Only a regular file is read (a FIFO is never waited on), and only as a file: the library's
    // file reader, with no other of its protocols allowed, on the path as it is.
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return unreadable(std::move(report), std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return unreadable(std::move(report), "it is not a regular file");

    AVFormatContext* raw = nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", kContainers, 0);
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    const int opened = avformat_open_input(&raw, ("file:" + file.string()).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) {
        if (opened == AVERROR(ENOENT) || opened == AVERROR(EACCES) || opened == AVERROR(EPERM) || opened == AVERROR(EISDIR))
            return unreadable(std::move(report), error_text(opened));
        report.opened = DecodeReport::Opened::not_media;
        report.why = error_text(opened);
        return report;
    }
    std::unique_ptr<AVFormatContext, FormatClose> format(raw);
    report.container = format->iformat->name;
    if (const int r = avformat_find_stream_info(format.get(), nullptr); r < 0) {
        report.opened = DecodeReport::Opened::not_media;
        report.why = error_text(r);
        return report;
    }
    // The first sound stream is read; the others are passed over from here on (a player reads a
    // video's pictures too, and only its pictures' damage would show there).
    int stream = -1;
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (stream < 0 && format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            stream = static_cast<int>(i);
        else
            format->streams[i]->discard = AVDISCARD_ALL;
    }
    if (stream < 0) {
        report.opened = DecodeReport::Opened::no_sound;
        report.why = "no sound stream";
        return report;
    }
    const AVCodecParameters* par = format->streams[stream]->codecpar;
    report.codec = avcodec_get_name(par->codec_id);
    if (par->extradata && par->extradata_size > 0)
        report.setup.assign(par->extradata, par->extradata + par->extradata_size);
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (!decoder) {
        report.opened = DecodeReport::Opened::no_sound;
        report.why = "no decoder for " + report.codec;
        return report;
    }
    std::unique_ptr<AVCodecContext, CodecClose> codec(avcodec_alloc_context3(decoder));
    if (!codec || avcodec_parameters_to_context(codec.get(), par) < 0)
        return unreadable(std::move(report), "no memory for the decoder");
    codec->thread_count = 1;
    if (const int r = avcodec_open2(codec.get(), decoder, nullptr); r < 0) {
        report.opened = DecodeReport::Opened::no_sound;
        report.why = "the " + report.codec + " decoder would not open: " + error_text(r);
        return report;
    }
    tl_listener.decoder = codec.get();
    report.opened = DecodeReport::Opened::sound;
    report.rate = codec->sample_rate;
    report.channels = codec->ch_layout.nb_channels;

    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!packet || !frame) return unreadable(std::move(report), "no memory for the decoder");
    Runs runs{report};
    for (;;) {
        const int r = av_read_frame(format.get(), packet.get());
        if (r == AVERROR_EOF) break;
        if (r < 0) {
            report.stopped = error_text(r);
            break;
        }
        if (packet->stream_index != stream) {
            av_packet_unref(packet.get());
            continue;
        }
        tl_listener.decoder_said = false;
        if (packet->flags & AV_PKT_FLAG_CORRUPT) ++report.cut_packets;
        bool failed = false;
        const int sent = avcodec_send_packet(codec.get(), packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) failed = true;
        if (!take_frames(codec.get(), frame.get(), report)) failed = true;
        runs.packet(*packet, failed || tl_listener.decoder_said);
        av_packet_unref(packet.get());
    }
    // What the decoder still holds.
    if (avcodec_send_packet(codec.get(), nullptr) >= 0) take_frames(codec.get(), frame.get(), report);
    measure_neighbours(format.get(), report);
    return report;
}

}  // namespace mivo::decoder
