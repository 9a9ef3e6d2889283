// Speech-scan speed, measured in one run:
//  1. a 300 s stereo piece scanned end to end (decode, decimate, 2 x 615 windows) with the shipped
//     model: CPU seconds against the goal of 5;
//  2. a benchmark model of MobileNet-v1 size over 1 230 windows with our engine and with ONNX Runtime
//     (onnxruntime-node run by node, same thread count): the ratio of CPU times and GMAC/s.
// Usage: scan_bench <work-folder> [onnxruntime-node folder]   (one thread for both engines)
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "capture/encode/ogg_opus_writer.hpp"
#include "capture/encode/opus_frame_encoder.hpp"
#include "capture/scan/engine/engine.hpp"
#include "capture/scan/scan_child.hpp"
#include "capture/scan/speech_model.hpp"

namespace {

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int die(const std::string& what) {
    std::fprintf(stderr, "scan_bench: %s\n", what.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace mivo;
    if (argc < 2) return die("usage: scan_bench <work-folder> [onnxruntime-node folder]");
    const std::filesystem::path work = argv[1];
    std::filesystem::create_directories(work);

    // ---- 1. a 300 s piece end to end ----
    const auto piece = work / "bench-piece.opus";
    std::filesystem::remove(piece);
    {
        auto enc = capture::OpusFrameEncoder::create();
        auto w = capture::create_ogg_opus_file(piece, 1);
        if (!enc || !w) return die("cannot write the piece");
        std::mt19937 rng(1);
        std::normal_distribution<float> noise(0.0f, 0.02f);
        std::vector<float> frame(1920);
        std::uint64_t granule = 0;
        for (std::size_t at = 0; at < 300 * 48000; at += 960) {
            for (std::size_t i = 0; i < 960; ++i) {
                const double t = static_cast<double>(at + i) / 48000.0;
                frame[2 * i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t))) + noise(rng);
                frame[2 * i + 1] = noise(rng);
            }
            auto p = enc->encode_frame(frame);
            if (!p) return die(p.error());
            granule += 960;
            if (!w->write_packet(*p, granule)) return die("write failed");
        }
        if (!w->close(granule)) return die("close failed");
    }
    const double c0 = cpu_seconds();
    const auto scanned = capture::scan_piece_file(piece, capture::speech_model);
    const double scan_cpu = cpu_seconds() - c0;
    if (scanned.why) return die("scan: " + *scanned.why);
    std::printf("scan of a 300 s piece: %.2f s CPU for %zu + %zu windows (goal: at most 5 s)\n", scan_cpu,
                scanned.left ? scanned.left->size() : 0, scanned.right ? scanned.right->size() : 0);

    // ---- 2. the benchmark model, ours and ONNX Runtime ----
    const auto model_path = work / "bench-model.onnx";
    const auto float_path = work / "bench-model-float.onnx";
    const std::string make = std::string("/usr/bin/python3 '") + MIVO_SOURCE_DIR + "/tools/make_bench_model.py' '" +
                             model_path.string() + "' '" + float_path.string() + "'";
    if (std::system(make.c_str()) != 0) return die("tools/make_bench_model.py failed");
    std::ifstream f(model_path, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    constexpr int kRuns = 1230;
    constexpr double kMacs = 69165056.0;
    const double l0 = cpu_seconds();
    auto model = engine::Model::load(bytes, {1, 1, 96, 64});
    if (!model) return die(model.error());
    auto session = (*model)->new_session();
    if (!session) return die(session.error());
    const double load_cpu = cpu_seconds() - l0;
    std::vector<float> patch(96 * 64);
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> u(-3.0f, 3.0f);
    for (auto& x : patch) x = u(rng);
    if (!session->run(patch)) return die("first run failed");
    const double r0 = cpu_seconds();
    for (int i = 0; i < kRuns; ++i)
        if (!session->run(patch)) return die("run failed");
    const double ours = cpu_seconds() - r0;
    std::printf("benchmark model, our engine: load %.2f s, %d runs %.2f s CPU, %.2f GMAC/s\n", load_cpu, kRuns, ours,
                kMacs * kRuns / ours / 1e9);

    if (argc < 3) {
        std::printf("ONNX Runtime: not measured (no onnxruntime-node folder given)\n");
        return 0;
    }
    const auto script = work / "ort_bench.js";
    std::ofstream(script) << "const ort = require('" << argv[2] << "/node_modules/onnxruntime-node');\n"
                          << "(async () => {\n"
                          << "  const s = await ort.InferenceSession.create(process.argv[2], {intraOpNumThreads: 1, interOpNumThreads: 1});\n"
                          << "  const x = new Float32Array(96 * 64).map((_, i) => Math.sin(i) * 3);\n"
                          << "  const feeds = {patch: new ort.Tensor('float32', x, [1, 1, 96, 64])};\n"
                          << "  await s.run(feeds);\n"
                          << "  const c0 = process.cpuUsage();\n"
                          << "  for (let i = 0; i < " << kRuns << "; ++i) await s.run(feeds);\n"
                          << "  const c = process.cpuUsage(c0);\n"
                          << "  console.log(((c.user + c.system) / 1e6).toFixed(3));\n"
                          << "})().catch(e => { console.error(String(e)); process.exit(1); });\n";
    auto ort_seconds = [&](const std::filesystem::path& m) -> double {
        const std::string cmd = "node '" + script.string() + "' '" + m.string() + "'";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return -1;
        char line[256] = {};
        const bool got = std::fgets(line, sizeof line, p) != nullptr;
        const int rc = ::pclose(p);
        if (!got || rc != 0) {
            std::printf("ONNX Runtime: could not run (node exit %d)\n", rc);
            return -1;
        }
        return std::atof(line);
    };
    const double theirs = ort_seconds(model_path);
    if (theirs <= 0) return 0;
    std::printf("benchmark model, ONNX Runtime: %d runs %.2f s CPU, %.2f GMAC/s\n", kRuns, theirs, kMacs * kRuns / theirs / 1e9);
    std::printf("CPU-time ratio ours / ONNX Runtime: %.2f (goal: at most 1.0)\n", ours / theirs);
    // ONNX Runtime keeps weight DequantizeLinear nodes and runs them every time; the same model with
    // float weights shows its convolutions alone.
    const double theirs_f = ort_seconds(float_path);
    if (theirs_f <= 0) return 0;
    std::printf("float-weight twin, ONNX Runtime: %d runs %.2f s CPU, %.2f GMAC/s; ratio ours / ONNX Runtime %.2f\n", kRuns,
                theirs_f, kMacs * kRuns / theirs_f / 1e9, ours / theirs_f);
    return 0;
}
