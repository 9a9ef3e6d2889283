#include "capture/mix/cue_canceller.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "platform/sound/cue_player.hpp"

namespace mivo::mix {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr int kHalfTaps = 16;            // the interpolation kernel's half width, in the slower rate's samples
constexpr std::size_t kBlock = 480;      // 10 ms: the unit of the gain checks
constexpr double kMinExplained = 0.4;    // the cue accounts for at least this share of its span's energy
constexpr double kBlockTolerance = 0.35; // a block's own gain within 35 % of the cue's …
constexpr double kBlocksAgreeing = 0.8;  // … in at least 80 % of the cue's energy
constexpr double kCutGain = 0.25;
constexpr std::size_t kHeadStep = 120;   // 2.5 ms: the step by which a missing head is found
constexpr std::size_t kMaxHead = 960;    // a missing head of at most 20 ms
constexpr double kMatchedShare = 0.5;    // the share of the cue's energy the match must hold
constexpr double kHeadGain = 0.5;        // the cue's head is there once it is heard at half its gain        // a block this much quieter than the cue: the cue was cut there
constexpr double kMinGain = 1e-3;        // quieter than -60 dB of what was played: not worth changing
constexpr double kMaxGain = 4.0;         // the output's volume cannot raise a stream this much
constexpr double kWholeExplained = 0.95;  // a cue matched this well as a whole is taken out as one


using Complex = std::complex<double>;

// The twiddles of an FFT of n points, e^(-2 pi i k / n) for k < n / 2, made once per size and thread.
const std::vector<Complex>& twiddles(std::size_t n) {
    thread_local std::vector<Complex> w;
    if (w.size() != n / 2) {
        w.resize(n / 2);
        for (std::size_t k = 0; k < n / 2; ++k) w[k] = std::polar(1.0, -2 * kPi * double(k) / double(n));
    }
    return w;
}

void fft(std::vector<Complex>& a, bool inverse) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    const std::vector<Complex>& w = twiddles(n);
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::size_t half = len / 2, stride = n / len;
        for (std::size_t i = 0; i < n; i += len)
            for (std::size_t k = 0; k < half; ++k) {
                const Complex t = inverse ? std::conj(w[k * stride]) : w[k * stride];
                const Complex u = a[i + k], v = a[i + k + half] * t;
                a[i + k] = u + v;
                a[i + k + half] = u - v;
            }
    }
    if (inverse)
        for (Complex& x : a) x /= static_cast<double>(n);
}

// c[l] = sum over n of heard[l + n] * ref[n], for every l at which ref lies wholly inside heard.
std::vector<double> correlate(std::span<const float> heard, std::span<const float> ref) {
    // Both real sequences in one complex transform (heard + i ref), parted by the symmetry of
    // their spectra. The lags wanted never wrap around once n holds the heard samples.
    std::size_t n = 1;
    while (n < heard.size()) n <<= 1;
    std::vector<Complex> z(n);
    for (std::size_t i = 0; i < heard.size(); ++i) z[i] = Complex(heard[i], 0.0);
    for (std::size_t i = 0; i < ref.size(); ++i) z[i] += Complex(0.0, ref[i]);
    fft(z, false);
    std::vector<Complex> p(n);
    for (std::size_t k = 0; k < n; ++k) {
        const Complex zk = z[k], zm = std::conj(z[(n - k) % n]);
        const Complex h = 0.5 * (zk + zm), r = Complex(0.0, -0.5) * (zk - zm);
        p[k] = h * std::conj(r);
    }
    fft(p, true);
    std::vector<double> c(heard.size() - ref.size() + 1);
    for (std::size_t l = 0; l < c.size(); ++l) c[l] = p[l].real();
    return c;
}

std::size_t rendered_length(const CueSamples& cue) {
    return static_cast<std::size_t>(std::ceil(double(cue.samples.size()) * kCueOutRate / cue.rate));
}

}  // namespace

std::shared_ptr<const CueSamples> cue_samples_of_wav(std::span<const std::uint8_t> wav) {
    sound::WavFormat f;
    if (!sound::read_wav_format(wav, f)) return nullptr;
    auto out = std::make_shared<CueSamples>();
    out->rate = f.rate;
    const std::size_t frames = f.data.size() / (std::size_t{f.channels} * 2);
    out->samples.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        double sum = 0;
        for (std::size_t c = 0; c < f.channels; ++c) {
            const std::uint8_t* p = f.data.data() + (i * f.channels + c) * 2;
            sum += static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
        }
        out->samples[i] = static_cast<float>(sum / f.channels / 32768.0);
    }
    return out;
}

std::vector<float> render_cue(const CueSamples& cue, double offset, std::int64_t begin, std::size_t count) {
    std::vector<float> out(count, 0.0f);
    if (cue.rate == 0 || cue.samples.empty()) return out;
    const double ratio = double(cue.rate) / kCueOutRate;   // cue samples per output sample
    const double fc = std::min(1.0, 1.0 / ratio);          // cut-off, in the cue's Nyquist
    const double reach = kHalfTaps / fc;                   // kernel half width, in cue samples
    const auto last = static_cast<std::int64_t>(cue.samples.size()) - 1;
    const double a = kPi * fc, b = kPi / reach;
    const Complex sa = std::polar(1.0, -a), w1s = std::polar(1.0, -b), w2s = w1s * w1s;
    for (std::size_t i = 0; i < count; ++i) {
        const double t = (double(begin) + double(i) - offset) * ratio;  // the position in cue samples
        std::int64_t k0 = static_cast<std::int64_t>(std::ceil(t - reach));
        std::int64_t k1 = static_cast<std::int64_t>(std::floor(t + reach));
        k0 = std::max<std::int64_t>(k0, 0);
        k1 = std::min(k1, last);
        if (k0 > k1) continue;
        // Both the sine of the sinc and the window's cosines step by a fixed angle from k to k+1:
        // they are rotated, not recomputed.
        const double x0 = t - double(k0);
        Complex s = std::polar(1.0, a * x0);
        Complex w1 = std::polar(1.0, b * x0);
        Complex w2 = w1 * w1;
        double acc = 0;
        for (std::int64_t k = k0; k <= k1; ++k) {
            const double x = t - double(k);
            const double sinc = std::abs(x) < 1e-9 ? fc : s.imag() / (kPi * x);
            const double win = 0.42 + 0.5 * w1.real() + 0.08 * w2.real();  // Blackman
            acc += cue.samples[static_cast<std::size_t>(k)] * sinc * win;
            s *= sa;
            w1 *= w1s;
            w2 *= w2s;
        }
        out[i] = static_cast<float>(acc);
    }
    return out;
}

CueFit find_cue(std::span<const float> heard, const CueSamples& cue) {
    CueFit none;
    const std::size_t len = rendered_length(cue);
    if (len < 2 * kBlock || heard.size() < len) return none;
    const std::vector<float> ref = render_cue(cue, 0.0, 0, len);
    double ref_energy = 0;
    for (float v : ref) ref_energy += double(v) * v;
    if (ref_energy <= 0) return none;

    // The lag at which the cue matches the heard samples best, normalised by their energy there
    // so that a loud passage elsewhere does not win by its loudness alone.
    const std::vector<double> c = correlate(heard, ref);
    std::vector<double> prefix(heard.size() + 1, 0.0);
    for (std::size_t i = 0; i < heard.size(); ++i) prefix[i + 1] = prefix[i] + double(heard[i]) * heard[i];
    const double floor_energy = 1e-12 * double(len);
    std::size_t best = 0;
    double best_score = 0;
    for (std::size_t l = 0; l < c.size(); ++l) {
        if (c[l] <= 0) continue;
        const double score = c[l] / std::sqrt(prefix[l + len] - prefix[l] + floor_energy);
        if (score > best_score) {
            best_score = score;
            best = l;
        }
    }
    if (best_score <= 0) return none;
    double delta = 0;
    if (best > 0 && best + 1 < c.size()) {
        const double l = c[best - 1], m = c[best], r = c[best + 1];
        const double den = l - 2 * m + r;
        if (den < 0) delta = std::clamp(0.5 * (l - r) / den, -0.5, 0.5);
    }
    const std::size_t begin = best;
    const std::size_t span = std::min(len, heard.size() - begin);
    const double offset = double(best) + delta;

    const std::vector<float> r = render_cue(cue, offset, static_cast<std::int64_t>(begin), span);
    // A stream that starts while the output plays can reach the monitor without its first
    // milliseconds (the server mixes it in by rewinding what it had rendered): the match begins
    // at the first 2.5 ms in which the cue is heard.
    std::size_t head = 0;
    {
        const std::size_t subs = (span + kHeadStep - 1) / kHeadStep;
        std::vector<double> es(subs, 0.0), xs(subs, 0.0);
        double xe = 0, ee = 0;
        for (std::size_t i = 0; i < span; ++i) {
            const double q = r[i];
            es[i / kHeadStep] += q * q;
            xs[i / kHeadStep] += double(heard[begin + i]) * q;
        }
        for (std::size_t i = 0; i < subs; ++i) {
            xe += xs[i];
            ee += es[i];
        }
        const double g0 = ee > 0 ? xe / ee : 0.0;
        const double max_es = *std::max_element(es.begin(), es.end());
        for (std::size_t i = 0; i < subs && i * kHeadStep < kMaxHead; ++i) {
            if (es[i] < 0.05 * max_es) continue;
            if (xs[i] >= kHeadGain * g0 * es[i]) break;
            head = (i + 1) * kHeadStep;
        }
        if (head > 0) {
            // To the sample: the start from which subtracting the cue removes the most.
            const std::size_t lo = head - kHeadStep, hi = std::min(span, head + kHeadStep);
            double sum = 0, best_sum = 0;
            std::size_t at = lo;
            for (std::size_t n = lo; n < hi; ++n) {
                const double h = heard[begin + n], left = h - g0 * r[n];
                sum += h * h - left * left;  // what subtracting at n would not gain, counted from lo
                if (-sum > best_sum) {
                    best_sum = -sum;
                    at = n + 1;
                }
            }
            head = at;
        }
    }
    const std::size_t kept_span = span - head;
    const std::size_t blocks = (kept_span + kBlock - 1) / kBlock;
    std::vector<double> e(blocks, 0.0), x(blocks, 0.0), y(blocks, 0.0);
    for (std::size_t i = 0; i < kept_span; ++i) {
        const double h = heard[begin + head + i], q = r[head + i];
        e[i / kBlock] += q * q;
        x[i / kBlock] += h * q;
        y[i / kBlock] += h * h;
    }
    auto gain_over = [&](std::size_t upto) {
        double xe = 0, ee = 0;
        for (std::size_t b = 0; b < upto; ++b) {
            xe += x[b];
            ee += e[b];
        }
        return ee > 0 ? xe / ee : 0.0;
    };
    const double max_e = *std::max_element(e.begin(), e.end());
    double gain = gain_over(blocks);
    // A cue cut short by a newer one: where the heard samples no longer carry it, the match ends.
    std::size_t kept = blocks;
    for (std::size_t b = 2; b < blocks; ++b)
        if (e[b] >= 0.05 * max_e && x[b] < kCutGain * gain * e[b]) {
            kept = b;
            break;
        }
    gain = gain_over(kept);
    if (!(gain >= kMinGain && gain <= kMaxGain)) return none;

    // The cue's gain must hold through its span (a steady tone that only resembles it does not
    // follow its envelope), and it must account for much of what was heard there.
    double agreeing = 0, weighed = 0, before = 0, after = 0;
    for (std::size_t b = 0; b < kept; ++b) {
        before += y[b];
        after += y[b] - 2 * gain * x[b] + gain * gain * e[b];
        if (e[b] < 0.05 * max_e) continue;
        weighed += e[b];
        if (std::abs(x[b] / e[b] / gain - 1.0) <= kBlockTolerance) agreeing += e[b];
    }
    if (weighed <= 0 || agreeing < kBlocksAgreeing * weighed) return none;
    // Most of the cue must be in what matched: a short beep that resembles some 30 ms of it is
    // no cue, though a cue cut short or missing its first milliseconds is.
    double cue_energy = 0, matched_energy = 0;
    for (float q : r) cue_energy += double(q) * q;
    for (std::size_t b = 0; b < kept; ++b) matched_energy += e[b];
    if (matched_energy < kMatchedShare * cue_energy) return none;
    const double explained = before > 0 ? 1.0 - after / before : 0.0;
    if (explained < kMinExplained) return none;

    CueFit fit;
    fit.found = true;
    fit.offset = offset;
    fit.gain = gain;
    fit.begin = begin + head;
    fit.length = std::min(kept_span, kept * kBlock);
    fit.explained = explained;
    return fit;
}

void subtract_cue(std::span<float> heard, const CueSamples& cue, const CueFit& fit) {
    if (!fit.found || fit.begin >= heard.size()) return;
    const std::size_t n = std::min(fit.length, heard.size() - fit.begin);
    const std::vector<float> r = render_cue(cue, fit.offset, static_cast<std::int64_t>(fit.begin), n);
    for (std::size_t i = 0; i < n; ++i)
        heard[fit.begin + i] = static_cast<float>(double(heard[fit.begin + i]) - fit.gain * r[i]);
}

bool take_out_pieces(std::span<float> window, std::shared_ptr<const CueSamples> cue) {
    // The whole cue places it. Where it does not match as a whole, each 50 ms of it is matched on its own within 20 ms of that
    // place and subtracted there. The server does not always hand a stream's sound to the monitor
    // in one piece: a stream that starts while the output plays is mixed in by a rewind, which can
    // leave its first milliseconds out of the monitor, and a stream that ran dry (its thread late
    // on a busy machine) resumes later.
    const CueFit whole = find_cue(window, *cue);
    if (!whole.found) return false;
    if (whole.explained >= kWholeExplained && whole.begin + whole.length + kBlock >= std::size_t(whole.offset) + rendered_length(*cue)) {  // heard in one piece
        subtract_cue(window, *cue, whole);
        return true;
    }
    const double ratio = double(cue->rate) / kCueOutRate;
    const std::size_t piece = static_cast<std::size_t>(std::lround(0.05 * cue->rate));
    const auto slack = static_cast<std::int64_t>(2 * kBlock);
    bool any = false;
    for (std::size_t from = 0; from < cue->samples.size(); from += piece) {
        auto part = std::make_shared<CueSamples>();
        part->rate = cue->rate;
        const std::size_t to = std::min(cue->samples.size(), from + piece);
        part->samples.assign(cue->samples.begin() + static_cast<std::ptrdiff_t>(from),
                             cue->samples.begin() + static_cast<std::ptrdiff_t>(to));
        const double expected = whole.offset + double(from) / ratio;
        const std::int64_t a = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(expected)) - slack);
        const std::int64_t b = std::min<std::int64_t>(static_cast<std::int64_t>(window.size()),
                                                      static_cast<std::int64_t>(std::ceil(expected)) +
                                                          static_cast<std::int64_t>(rendered_length(*part)) + slack);
        if (b - a < static_cast<std::int64_t>(rendered_length(*part))) continue;
        std::span<float> near = window.subspan(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a));
        const CueFit fit = find_cue(near, *part);
        if (!fit.found) continue;
        subtract_cue(near, *part, fit);
        any = true;
    }
    return any;
}

void CueCanceller::expect(std::shared_ptr<const CueSamples> cue, std::int64_t position) {
    if (!cue || cue->rate == 0 || cue->samples.empty()) return;
    if (pending_.size() == kCuesPending) pending_.erase(pending_.begin());
    pending_.push_back(Pending{std::move(cue), position});
}

std::size_t CueCanceller::take_out(std::uint64_t first, std::span<float> unmixed) {
    std::size_t found = 0;
    const auto lo = static_cast<std::int64_t>(first);
    const auto hi = static_cast<std::int64_t>(first + unmixed.size());
    std::stable_sort(pending_.begin(), pending_.end(),
                     [](const Pending& a, const Pending& b) { return a.position < b.position; });
    for (auto it = pending_.begin(); it != pending_.end();) {
        const auto len = static_cast<std::int64_t>(rendered_length(*it->cue));
        const std::int64_t from = std::max(lo, it->position - static_cast<std::int64_t>(kCueSearchBefore));
        const std::int64_t to = it->position + static_cast<std::int64_t>(kCueSearchAfter) + len;
        if (to - from < len) {  // its window was mixed already
            ++not_found_;
            it = pending_.erase(it);
            continue;
        }
        if (to > hi) {  // not wholly heard yet
            ++it;
            continue;
        }
        std::span<float> window = unmixed.subspan(static_cast<std::size_t>(from - lo), static_cast<std::size_t>(to - from));
        if (take_out_pieces(window, it->cue)) {
            ++found;
            ++taken_out_;
        } else {
            ++not_found_;
        }
        it = pending_.erase(it);
    }
    return found;
}

}  // namespace mivo::mix
