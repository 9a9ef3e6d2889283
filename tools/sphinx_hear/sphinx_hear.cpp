// sphinx_hear: pocketsphinx's recogniser kept warm for the local speech-to-text peer. Debian ships
// the library and the en-us model but only one-shot commands that load the model for every file,
// which takes longer than a dictation may wait for its final text. This one loads the model once,
// writes "ready", then for each request on standard input (a 4-byte little-endian byte count and
// that many bytes of 16 kHz mono 16-bit little-endian PCM) writes one line: what it heard, or an
// empty line. It ends at the end of its input.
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
    constexpr std::uint32_t kLimit = 16000 * 2 * 600;  // ten minutes of audio
    for (;;) {
        unsigned char head[4];
        if (!read_exact(head, 4)) break;
        const std::uint32_t n = std::uint32_t(head[0]) | std::uint32_t(head[1]) << 8 | std::uint32_t(head[2]) << 16 |
                                std::uint32_t(head[3]) << 24;
        if (n > kLimit || n % 2) {
            std::fprintf(stderr, "sphinx_hear: a request of %u bytes is refused\n", n);
            return 2;
        }
        std::vector<std::int16_t> pcm(n / 2);
        if (!read_exact(pcm.data(), n)) break;
        std::string heard;
        if (!pcm.empty() && ps_start_utt(ps) == 0) {
            ps_process_raw(ps, pcm.data(), pcm.size(), FALSE, TRUE);
            ps_end_utt(ps);
            if (const char* hyp = ps_get_hyp(ps, nullptr)) heard = hyp;
        }
        for (char& c : heard)
            if (c == '\n' || c == '\r') c = ' ';
        std::printf("%s\n", heard.c_str());
        std::fflush(stdout);
    }
    ps_free(ps);
    cmd_ln_free_r(config);
    return 0;
}
