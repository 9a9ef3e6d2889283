// Each operator against its numpy answer (tools/scan_engine_goldens.py writes the cases).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/scan/engine/engine.hpp"

namespace mivo::engine {
namespace {

// Runs a small ONNX model per case through the engine and compares its outputs with recorded ones.
// Each case name is a file stem: the .onnx file goes to Model::load, and Reader unpacks the
// .golden file into one input tensor and the expected outputs. The golden is parsed and checked to
// its last byte before the model is loaded, so the comparisons can index the expected data freely.
// A file that can't be opened reads as empty, which the test's first assertions catch.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// data holds the raw bytes as stored, while count is in elements: a float tensor of shape {2, 3}
// has count 6 and 24 bytes.
struct GoldTensor {
    DType type = DType::kF32;
    std::vector<std::int64_t> shape;
    std::vector<std::uint8_t> data;
    std::size_t count = 0;
};

class Reader {
public:
    explicit Reader(std::vector<std::uint8_t> b) : b_(std::move(b)) {}
    template <class T>
    T get() {
        T v{};
        // A short read gives zero rather than an error, yet the position still moves on, so the
        // final ok() reports it.
        if (at_ + sizeof(T) <= b_.size()) std::memcpy(&v, b_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return v;
    }
    // Layout: a 32-bit type code, a 32-bit rank, that many 64-bit dimensions, then the elements.
    // Rank 0 is a scalar, with count 1.
    GoldTensor tensor() {
        GoldTensor t;
        const auto code = get<std::uint32_t>();
        t.type = code == 0 ? DType::kF32 : code == 1 ? DType::kI8 : DType::kU8;
        const auto rank = get<std::uint32_t>();
        t.count = 1;
        for (std::uint32_t i = 0; i < rank; ++i) t.shape.push_back(get<std::int64_t>()), t.count *= t.shape.back();
        const std::size_t bytes = t.count * dtype_size(t.type);
        if (at_ + bytes <= b_.size()) t.data.assign(b_.begin() + static_cast<long>(at_), b_.begin() + static_cast<long>(at_ + bytes));
        at_ += bytes;
        return t;
    }
    // Equality rejects both a truncated file and one with bytes left over.
    bool ok() const { return at_ == b_.size(); }

private:
    std::vector<std::uint8_t> b_;
    std::size_t at_ = 0;
};

class OperatorCase : public ::testing::TestWithParam<const char*> {};

TEST_P(OperatorCase, MatchesNumpy) {
    const std::string base = std::string(MIVO_ENGINE_GOLDENS) + "/" + GetParam();
    const auto model_bytes = read_bytes(base + ".onnx");
    ASSERT_FALSE(model_bytes.empty()) << base;
    Reader r(read_bytes(base + ".golden"));
    // A missing golden file fails here too, since get() returns 0 on empty input.
    ASSERT_EQ(r.get<std::uint32_t>(), 0x444c474du);  // "MGLD"
    const GoldTensor in = r.tensor();
    const auto n_out = r.get<std::uint32_t>();
    std::vector<GoldTensor> want;
    for (std::uint32_t i = 0; i < n_out; ++i) want.push_back(r.tensor());
    ASSERT_TRUE(r.ok());

    auto model = Model::load(model_bytes, in.shape);
    ASSERT_TRUE(model) << model.error();
    auto session = (*model)->new_session();
    ASSERT_TRUE(session) << session.error();
    std::vector<float> input(in.count);
    // Inputs must be float32, so that the byte size matches the vector's count * 4.
    std::memcpy(input.data(), in.data.data(), in.data.size());
    // Twice: the second run reuses every buffer and must give the same answer.
    for (int round = 0; round < 2; ++round) {
        auto outs = session->run(input);
        ASSERT_TRUE(outs) << outs.error();
        ASSERT_EQ(outs->size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
            const Output& got = (*outs)[k];
            ASSERT_EQ(got.type, want[k].type) << got.name;
            ASSERT_EQ(got.shape, want[k].shape) << got.name;
            // Fatal, because the loops below index both sides up to got.count.
            ASSERT_EQ(got.count, want[k].count);
            // Integer outputs must match exactly; comparing bytes serves int8 as well, -1 being
            // 0xff on both sides.
            if (got.type != DType::kF32) {
                for (std::size_t i = 0; i < got.count; ++i)
                    EXPECT_EQ(static_cast<const std::uint8_t*>(got.data)[i], want[k].data[i]) << "element " << i;
                continue;
            }
            const float* g = static_cast<const float*>(got.data);
            for (std::size_t i = 0; i < got.count; ++i) {
                float w;
                std::memcpy(&w, want[k].data.data() + 4 * i, 4);
                // Absolute tolerance up to magnitude 1, relative above it: 1e-5 for 0.5, but 0.002
                // for 200.
                EXPECT_NEAR(g[i], w, 1e-5 * std::max(1.0f, std::fabs(w))) << got.name << " element " << i;
            }
        }
    }
}

// A new case needs its name here and both its files in the goldens folder.
INSTANTIATE_TEST_SUITE_P(
    Goldens, OperatorCase,
    ::testing::Values("add_broadcast", "mul_scalar", "mul_broadcast_both", "mul_runtime_pair", "pow_two", "pow_fraction", "sqrt",
                      "log", "sigmoid", "clip_min_max", "clip_min_only", "quantize_int8_half_even",
                      "quantize_int8_zero_point", "quantize_uint8_default", "quantize_per_axis",
                      "quantize_dequantize_per_axis", "quantize_dequantize_uint8", "reshape_copy_and_infer",
                      "squeeze_axes", "transpose_perm", "transpose_default", "slice_steps_and_clamps",
                      "slice_default_axes", "pad_constant", "pad_reflect", "pad_edge_and_crop", "gather_axis1",
                      "gather_scalar_index", "split_sizes", "global_average_pool", "conv_pads_strides_bias",
                      "conv_depthwise_same_upper", "conv_depthwise_same_lower", "conv_groups_dilations",
                      "conv_1d_valid", "conv_quantized_weights", "conv_then_clip", "conv_clip_shared", "matmul_2d", "matmul_batch_broadcast",
                      "matmul_vector", "matmul_runtime_pair", "conv_chain_2d", "conv_chain_1d", "sub_broadcast_both_ways",
                      "gather_frames_of_padded", "transpose_into_conv_1d", "transpose_into_conv_and_add"));

}  // namespace
}  // namespace mivo::engine
