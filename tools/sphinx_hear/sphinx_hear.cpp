// sphinx_hear: pocketsphinx's recogniser kept warm for the local speech-to-text peer. Debian ships
// the library and the en-us model but only one-shot commands that load the model for every file,
// which takes longer than a dictation may wait for its final text. This one loads the model once,
// writes "ready", then hears the audio as it comes: each message on standard input is one byte of
// kind, a 4-byte little-endian byte count and that many bytes.
//   'a'  16 kHz mono 16-bit little-endian PCM, decoded at once (the first one starts an utterance)
//   'e'  (no bytes) the utterance ends: one line is written, what was heard in it, or an empty line
// so that the answer at the end costs only the utterance's last search. It ends at the end of its
// input.
//
// Usage: sphinx_hear [MODEL_DIR]   (default /usr/share/pocketsphinx/model/en-us)
#include <pocketsphinx.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

bool read_exact(void* out, std::size_t n) { return n == 0 || std::fread(out, 1, n, stdin) == n; }

}  // namespace

int main(int argc, char** argv) {
    const std::string model = argc > 1 ? argv[1] : "/usr/share/pocketsphinx/model/en-us";
    const std::string hmm = model + "/en-us", lm = model + "/en-us.lm.bin", dict = model + "/cmudict-en-us.dict";
    cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict",
                                   dict.c_str(), "-logfn", "/dev/null",
                                   // A dictation waits seconds, not minutes: one fast pass, a narrower search.
                                   "-fwdflat", "no", "-bestpath", "no", "-maxhmmpf", "3000", "-pl_window", "5",
                                   nullptr);
    if (!config) {
        std::fprintf(stderr, "sphinx_hear: the model in %s could not be configured\n", model.c_str());
        return 1;
    }
    ps_decoder_t* ps = ps_init(config);
    if (!ps) {
        std::fprintf(stderr, "sphinx_hear: the model in %s could not be loaded\n", model.c_str());
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    constexpr std::uint32_t kMessageLimit = 16000 * 2 * 60;     // a minute of audio in one message
    constexpr std::uint64_t kUtteranceLimit = 16000 * 2 * 600;  // ten minutes of audio
    bool open = false;
    std::uint64_t heard_bytes = 0;
    std::vector<std::int16_t> pcm;
    for (;;) {
        unsigned char head[5];
        if (!read_exact(head, 5)) break;
        const char kind = static_cast<char>(head[0]);
        const std::uint32_t n = std::uint32_t(head[1]) | std::uint32_t(head[2]) << 8 | std::uint32_t(head[3]) << 16 |
                                std::uint32_t(head[4]) << 24;
        if ((kind != 'a' && kind != 'e') || n > kMessageLimit || n % 2 || (kind == 'e' && n != 0)) {
            std::fprintf(stderr, "sphinx_hear: a message '%c' of %u bytes is refused\n", kind, n);
            return 2;
        }
        pcm.resize(n / 2);
        if (!read_exact(pcm.data(), n)) break;
        if (kind == 'a') {
            heard_bytes += n;
            if (heard_bytes > kUtteranceLimit) {
                std::fprintf(stderr, "sphinx_hear: an utterance of more than ten minutes is refused\n");
                return 2;
            }
            if (!open) open = ps_start_utt(ps) == 0;
            if (open && !pcm.empty()) ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, FALSE);
            continue;
        }
        std::string heard;
        if (open) {
            ps_end_utt(ps);
            if (const char* hyp = ps_get_hyp(ps, nullptr)) heard = hyp;
        }
        open = false;
        heard_bytes = 0;
        for (char& c : heard)
            if (c == '\n' || c == '\r') c = ' ';
        std::printf("%s\n", heard.c_str());
        std::fflush(stdout);
    }
    ps_free(ps);
    cmd_ln_free_r(config);
    return 0;
}
