// Writes the starting inputs of the fuzz targets, made by the program's own writers and the tests'
// builders, so they follow the formats as the code makes them:
//   <folder>/speech_model  small models of the speech model's interface ([15600] in, [1,521] out),
//                          and one that answers 520 scores;
//   <folder>/scan_piece    pieces written by the recorder's Ogg/Opus writer;
//   <folder>/mp4_sound     MP4 files from the import tests' box builder.
// Each model is loaded and run once here, so a seed that stopped being valid stops the run.
#include <onnx/onnx_pb.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "capture/encode/recording_stream.hpp"
#include "capture/scan/speech_model.hpp"
#include "capture/scan/speech_scores.hpp"
#include "tests/service/import/box_builder.hpp"

namespace {

namespace fs = std::filesystem;

// Ends the run with status 1 after naming the reason on stderr. Callers rely on it not returning:
// they use a result right after testing it, with no else branch. Seeds written before the failure
// stay in the folder.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "write_seeds: %s\n", why.c_str());
    std::exit(1);
}

// Replaces a file that is already there. The single test after the write also covers a failed
// open, since writing to a stream that did not open leaves it in a failed state. The parent folder
// has to exist, which main sees to.
void write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) die("cannot write " + p.string());
}

// ---- models ----

class Graph {
public:
    Graph() {
        m_.set_ir_version(7);
        auto* os = m_.add_opset_import();
        os->set_domain("");
        // The operator set fixes how the builders below must spell their nodes: at 13, Squeeze
        // takes its axes and Split its sizes as inputs rather than attributes, and
        // DequantizeLinear accepts one scale per channel.
        os->set_version(13);
        g_ = m_.mutable_graph();
        g_->set_name("seed");
        auto* in = g_->add_input();
        in->set_name("x");
        // Only the element type is declared, not a shape, so each builder starts with a Reshape
        // that pins the window to 15600 samples.
        in->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    }
    // Empty dims make a scalar, which still needs one value in v. In general the product of dims
    // must equal v.size(); nothing here compares them.
    void f32(const std::string& name, std::vector<std::int64_t> dims, const std::vector<float>& v) {
        auto* t = add(name, onnx::TensorProto::FLOAT, dims);
        for (float x : v) t->add_float_data(x);
    }
    void i64(const std::string& name, std::vector<std::int64_t> dims, const std::vector<std::int64_t>& v) {
        auto* t = add(name, onnx::TensorProto::INT64, dims);
        for (std::int64_t x : v) t->add_int64_data(x);
    }
    // Stored as raw bytes, one per element, so byte order plays no part; the typed alternative in
    // ONNX would hold each value in a 32-bit field.
    void i8(const std::string& name, std::vector<std::int64_t> dims, const std::vector<std::int8_t>& v) {
        auto* t = add(name, onnx::TensorProto::INT8, dims);
        t->set_raw_data(std::string(reinterpret_cast<const char*>(v.data()), v.size()));
    }
    void u8(const std::string& name, std::vector<std::int64_t> dims, const std::vector<std::uint8_t>& v) {
        auto* t = add(name, onnx::TensorProto::UINT8, dims);
        t->set_raw_data(std::string(reinterpret_cast<const char*>(v.data()), v.size()));
    }
    // Nodes run in the order they are added, and ONNX wants them sorted, so add a node only after
    // those that produce its inputs. The returned node still belongs to the graph; callers use the
    // pointer to attach attributes.
    onnx::NodeProto* node(const std::string& op, std::initializer_list<std::string> in, std::initializer_list<std::string> out) {
        auto* n = g_->add_node();
        n->set_op_type(op);
        for (const auto& s : in) n->add_input(s);
        for (const auto& s : out) n->add_output(s);
        return n;
    }
    static void ints(onnx::NodeProto* n, const std::string& name, std::initializer_list<std::int64_t> v) {
        auto* a = n->add_attribute();
        a->set_name(name);
        a->set_type(onnx::AttributeProto::INTS);
        for (auto x : v) a->add_ints(x);
    }
    // The type is set along with the value because ONNX readers go by the type field to know which
    // value field counts.
    static void int1(onnx::NodeProto* n, const std::string& name, std::int64_t v) {
        auto* a = n->add_attribute();
        a->set_name(name);
        a->set_type(onnx::AttributeProto::INT);
        a->set_i(v);
    }
    // Call once, last: each call appends another graph output before serializing the whole model.
    std::string bytes(const std::string& output) {
        g_->add_output()->set_name(output);
        return m_.SerializeAsString();
    }

private:
    onnx::TensorProto* add(const std::string& name, int type, const std::vector<std::int64_t>& dims) {
        auto* t = g_->add_initializer();
        t->set_name(name);
        t->set_data_type(type);
        for (auto d : dims) t->add_dims(d);
        return t;
    }
    onnx::ModelProto m_;
    // Points into m_, so a copied Graph would go on editing the graph of the object it was copied
    // from. The builders keep theirs in place.
    onnx::GraphProto* g_;
};

// Repeatable weights from -127 to 127; -128 never occurs. With step 7, index 36 gives 252 - 127 =
// 125, and index 37 wraps to 4 - 127 = -123. The step must be positive, as it is converted to an
// unsigned type.
std::vector<std::int8_t> ramp(std::size_t n, int step) {
    std::vector<std::int8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int8_t>(static_cast<int>(i * static_cast<std::size_t>(step) % 255) - 127);
    return v;
}

// The window's mean through a dequantized [1, classes] weight and a bias, then Sigmoid.
std::string level_model(std::int64_t classes) {
    Graph g;
    g.i64("shape3", {3}, {1, 1, 15600});
    g.i64("shape2", {2}, {1, 1});
    g.i8("wq", {1, classes}, ramp(static_cast<std::size_t>(classes), 7));
    g.f32("ws", {}, {0.01f});
    g.i8("wz", {}, {0});
    // On silence the mean and the product are 0, so every class scores Sigmoid(-4), about 0.018.
    g.f32("b", {1}, {-4.0f});
    g.node("Reshape", {"x", "shape3"}, {"x3"});
    g.node("GlobalAveragePool", {"x3"}, {"m"});
    g.node("Reshape", {"m", "shape2"}, {"m2"});
    g.node("DequantizeLinear", {"wq", "ws", "wz"}, {"w"});
    g.node("MatMul", {"m2", "w"}, {"p"});
    g.node("Add", {"p", "b"}, {"q"});
    g.node("Sigmoid", {"q"}, {"y"});
    return g.bytes("y");
}

// A strided convolution with per-channel int8 weights, Clip, Pow, Log and pooling, then a dense layer.
std::string conv_model() {
    Graph g;
    g.i64("shape3", {3}, {1, 1, 15600});
    g.i64("shape2", {2}, {1, 4});
    g.i8("cq", {4, 1, 16}, ramp(64, 11));
    g.f32("cs", {4}, {0.01f, 0.02f, 0.005f, 0.03f});
    g.i8("cz", {4}, {0, 1, -1, 0});
    g.f32("cb", {4}, {0.0f, 0.1f, -0.1f, 0.2f});
    g.f32("lo", {}, {0.0f});
    g.f32("hi", {}, {6.0f});
    g.f32("two", {}, {2.0f});
    // Clip can leave exact zeros, as on silence for the channels with bias 0 and -0.1. This term
    // keeps Log finite there: log(1e-6) is about -13.8.
    g.f32("eps", {}, {1e-6f});
    g.i8("wq", {4, 521}, ramp(4 * 521, 3));
    g.f32("ws", {}, {0.02f});
    g.i8("wz", {}, {0});
    g.node("Reshape", {"x", "shape3"}, {"x3"});
    // Four scales belong to the four filters on axis 0. The operator's default axis is 1, which
    // has length 1 here and would not match them.
    Graph::int1(g.node("DequantizeLinear", {"cq", "cs", "cz"}, {"cw"}), "axis", 0);
    auto* conv = g.node("Conv", {"x3", "cw", "cb"}, {"c"});
    Graph::ints(conv, "strides", {8});
    // Each channel comes out (15600 + 4 + 4 - 16) / 8 + 1 = 1950 long, and the pooling then
    // reduces it to one value.
    Graph::ints(conv, "pads", {4, 4});
    Graph::ints(conv, "kernel_shape", {16});
    g.node("Clip", {"c", "lo", "hi"}, {"r"});
    g.node("Pow", {"r", "two"}, {"e"});
    g.node("Add", {"e", "eps"}, {"e1"});
    g.node("Log", {"e1"}, {"l"});
    g.node("GlobalAveragePool", {"l"}, {"pooled"});
    g.node("Reshape", {"pooled", "shape2"}, {"f"});
    g.node("DequantizeLinear", {"wq", "ws", "wz"}, {"w"});
    g.node("MatMul", {"f", "w"}, {"p"});
    g.node("Sigmoid", {"p"}, {"y"});
    return g.bytes("y");
}

// Slice, Pad, Split, Mul, Sqrt, Transpose, Gather, Squeeze and a run-time int8 round trip.
std::string shape_model() {
    Graph g;
    g.i64("shape2", {2}, {1, 15600});
    g.i64("starts", {1}, {0});
    g.i64("ends", {1}, {64});
    g.i64("axes", {1}, {1});
    // All the begins come first, then all the ends: one zero on either side of axis 1 turns 64
    // samples into 66, which the split below must add up to (33 + 33).
    g.i64("pads", {4}, {0, 1, 0, 1});
    g.i64("split", {2}, {33, 33});
    g.i64("idx", {2}, {0, 32});
    g.i64("sq_axes", {1}, {1});
    g.i64("row", {2}, {1, 2});
    g.f32("qs", {}, {0.05f});
    // With scale 0.05 this zero point covers -6.4 to 6.35; a 0 is stored as 128 and comes back as
    // exactly 0.
    g.u8("qz", {}, {128});
    g.i8("wq", {2, 521}, ramp(2 * 521, 5));
    g.f32("ws", {}, {0.03f});
    g.i8("wz", {}, {0});
    g.node("Reshape", {"x", "shape2"}, {"x2"});
    g.node("Slice", {"x2", "starts", "ends", "axes"}, {"s"});
    g.node("Pad", {"s", "pads"}, {"pd"});
    auto* split = g.node("Split", {"pd", "split"}, {"a", "b"});
    Graph::int1(split, "axis", 1);
    g.node("Mul", {"a", "b"}, {"ab"});
    g.node("Mul", {"ab", "ab"}, {"sq"});
    g.node("Sqrt", {"sq"}, {"rt"});
    auto* tr = g.node("Transpose", {"rt"}, {"t"});
    Graph::ints(tr, "perm", {1, 0});
    auto* ga = g.node("Gather", {"t", "idx"}, {"gt"});
    Graph::int1(ga, "axis", 0);
    g.node("Squeeze", {"gt", "sq_axes"}, {"v"});
    g.node("Reshape", {"v", "row"}, {"v2"});
    g.node("QuantizeLinear", {"v2", "qs", "qz"}, {"vq"});
    g.node("DequantizeLinear", {"vq", "qs", "qz"}, {"vd"});
    g.node("DequantizeLinear", {"wq", "ws", "wz"}, {"w"});
    g.node("MatMul", {"vd", "w"}, {"p"});
    g.node("Sigmoid", {"p"}, {"y"});
    return g.bytes("y");
}

// Loads and scores the model before writing it, so a model that misses its expectation leaves no
// new file. The last argument says whether scoring should succeed; a mismatch either way stops the
// run, while a model that does not load stops it regardless.
void write_model(const fs::path& dir, const std::string& name, const std::string& bytes, bool scores) {
    using namespace mivo::capture;
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const SpeechModelOutcome model = load_speech_model_from({p, bytes.size()});
    if (!model) die(name + ": " + model.error());
    auto s = speech_scores({}, model);
    if (s.has_value() != scores) die(name + ": " + (s ? std::string("scored") : s.error()));
    write_file(dir / (name + ".onnx"), bytes);
}

// ---- pieces ----

void write_piece(const fs::path& path, std::size_t frames, double hz, double amp) {
    using namespace mivo::capture;
    auto w = create_recording_file(path, 7);
    if (!w) die(w.error());
    // One block of two interleaved channels, 960 samples each, or 20 ms at 48 000 per second.
    // Whole blocks are written, so a frames value of 1000 would produce 1920.
    std::vector<float> frame(2 * 960);
    std::uint64_t granule = 0;
    std::uint32_t noise = 12345;
    for (std::size_t at = 0; at < frames; at += 960) {
        for (std::size_t i = 0; i < 960; ++i) {
            const double t = static_cast<double>(at + i) / 48000.0;
            // Unsigned wraparound is part of the generator, and its fixed start gives the same
            // samples on every run.
            noise = noise * 1664525u + 1013904223u;
            frame[2 * i] = static_cast<float>(amp * std::sin(2.0 * M_PI * hz * t));
            // The top 24 bits divided by 2^23, less 1, lie in [-1, 1), so this channel's noise
            // stays within half of amp.
            frame[2 * i + 1] = static_cast<float>(amp * 0.5 * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0));
        }
        // Advanced before the write, so the position passed is the end of the block: 960 for the
        // first, 7680 after eight.
        granule += 960;
        if (auto r = w->write(frame, granule); !r) die(r.error());
    }
    if (auto r = w->close(granule); !r) die(r.error());
}

// ---- MP4 files ----

void write_mp4(const fs::path& dir, const std::string& name, const mivo::service::testing::Mp4Parts& parts) {
    // Unlike the models, these files are written as built, without being read back here.
    const auto built = mivo::service::testing::build_mp4(parts);
    write_file(dir / (name + ".mp4"), std::string(built.bytes.begin(), built.bytes.end()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) die("usage: write_seeds <folder>");
    const fs::path root = argv[1];
    const fs::path models = root / "speech_model", pieces = root / "scan_piece", mp4s = root / "mp4_sound";
    for (const auto& d : {models, pieces, mp4s}) fs::create_directories(d);

    write_model(models, "level", level_model(521), true);
    write_model(models, "conv", conv_model(), true);
    write_model(models, "shapes", shape_model(), true);
    // Loads like the others but has one class too few, so scoring must fail; this seeds the
    // refusal path.
    write_model(models, "answers-520", level_model(520), false);

    write_piece(pieces / "tone.opus", 960 * 8, 440.0, 0.3);
    write_piece(pieces / "quiet.opus", 960 * 3, 100.0, 0.001);
    // With no frames the loop is skipped and the file is closed at position 0; pitch and level go
    // unused.
    write_piece(pieces / "headers-only.opus", 0, 0.0, 0.0);

    using namespace mivo::service::testing;
    write_mp4(mp4s, "plain", Mp4Parts{});
    Mp4Parts first;
    first.moov_first = true;
    first.sound.wide_offsets = true;
    write_mp4(mp4s, "index-first-co64", first);
    Mp4Parts v1;
    v1.sound.stsd = stsd_of(mp4a_v1(2, 48000, box("wave", {box("frma", {txt("mp4a")}), aac_esds()})));
    write_mp4(mp4s, "v1-wave", v1);
    Mp4Parts v2;
    v2.sound.stsd = stsd_of(mp4a_v2(1, 22050.0, aac_esds()));
    v2.before_sound_trak = video_trak();
    write_mp4(mp4s, "v2-after-video", v2);
    Mp4Parts constant;
    constant.chunks = {{64, 64, 64}, {64, 64}};
    // A nonzero common size means no per-sample table follows. The count of 5 has to match the
    // chunks above, three samples plus two, each of 64 bytes.
    constant.sound.stsz = full("stsz", 0, {u32(64), u32(5)});
    write_mp4(mp4s, "constant-size", constant);
    return 0;
}
