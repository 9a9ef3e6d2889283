// The engine's inside: values with their fixed types and shapes, operator kernels and the planned graph.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/scan/engine/engine.hpp"

namespace onnx {
class NodeProto;
}

namespace mivo::engine {

using Shape = std::vector<std::int64_t>;

// Largest tensor and largest plan the engine accepts, so that no size written in a model can make it
// allocate without bound.
inline constexpr std::int64_t kMaxTensorElements = std::int64_t{1} << 24;
inline constexpr std::size_t kMaxPlanBytes = std::size_t{1} << 30;

// Element count of a shape, or nullopt when a dimension is negative or the count is over the limit.
std::optional<std::int64_t> element_count(const Shape& s);
std::string shape_text(const Shape& s);

struct Value {
    std::string name;
    DType type = DType::kF32;
    Shape shape;
    std::int64_t count = 0;
    std::shared_ptr<const std::vector<std::byte>> constant;  // set for weights and folded values
    std::size_t offset = 0;                                  // place in the workspace arena otherwise
    // Set when a convolution keeps this value in a memory layout of oneDNN's choosing (channels in
    // blocks) because only other convolutions read it: the layout (a dnnl::memory::desc) and its size.
    std::shared_ptr<const void> layout;
    std::size_t layout_bytes = 0;
};

class Workspace;

// One node's work, made at load with every shape known.
class Kernel {
public:
    virtual ~Kernel() = default;
    // State that a session keeps for this kernel (oneDNN memory objects bound to its buffers).
    struct State {
        virtual ~State() = default;
    };
    virtual std::unique_ptr<State> make_state(Workspace&) const { return nullptr; }
    virtual Result<void> run(Workspace& ws, State* state) const = 0;
};

// What a kernel builder sees of its node.
class NodeView {
public:
    NodeView(const onnx::NodeProto& node, std::vector<Value>& values, std::vector<int> inputs)
        : node_(node), values_(values), inputs_(std::move(inputs)) {}

    const std::string& op() const;
    std::string label() const;  // "Conv node \"name\"" for failure texts

    std::size_t input_count() const { return inputs_.size(); }
    bool has_input(std::size_t i) const { return i < inputs_.size() && inputs_[i] >= 0; }
    int input_id(std::size_t i) const { return inputs_[i]; }
    const Value& input(std::size_t i) const { return values_[static_cast<std::size_t>(inputs_[i])]; }
    std::size_t output_count() const;

    std::optional<std::int64_t> attr_int(const char* name) const;
    std::optional<float> attr_float(const char* name) const;
    std::optional<std::string> attr_string(const char* name) const;
    std::optional<std::vector<std::int64_t>> attr_ints(const char* name) const;

    // Integer values of a constant input (int32 or int64), or a failure when it is not constant.
    Result<std::vector<std::int64_t>> const_ints(std::size_t i) const;

    // Declared results: the builder states each output's type and shape.
    std::vector<std::pair<DType, Shape>> outputs;
    std::vector<int> output_ids;  // filled by the planner before the kernel is made

    // Told by the planner before the kernel is made: output 0 is read only by convolutions (so it may
    // stay in a layout of the kernel's choosing), and the bounds of a Clip that followed this node and
    // that the kernel applies itself.
    bool native_output = false;
    std::optional<std::pair<float, float>> fused_clip;
    // Set by a builder that keeps output 0 in its own layout: the layout and its size in bytes.
    std::shared_ptr<const void> output_layout;
    std::size_t output_layout_bytes = 0;

private:
    const onnx::NodeProto& node_;
    std::vector<Value>& values_;
    std::vector<int> inputs_;
};

// A builder declares the outputs in `node.outputs` and then, when asked (`make` true), gives the
// kernel; ids of the outputs are in node.output_ids by then.
using KernelBuilder = Result<std::unique_ptr<Kernel>> (*)(NodeView& node, bool make);
KernelBuilder find_builder(const std::string& op);
KernelBuilder find_dnnl_builder(const std::string& op);
// The layout (as Value::layout) of a convolution input [N, C, W] whose elements lie as [N, W, C].
std::shared_ptr<const void> channels_last_layout(const Shape& shape);

struct Step {
    std::string op;
    std::unique_ptr<Kernel> kernel;
};

class Plan {
public:
    std::vector<Value> values;
    std::vector<Step> steps;
    int input_id = -1;
    std::vector<int> output_ids;
    std::size_t arena_bytes = 0;
};

class Workspace {
public:
    Workspace(const Plan& plan);
    void* ptr(int id) {
        const Value& v = plan_.values[static_cast<std::size_t>(id)];
        if (v.constant) return const_cast<std::byte*>(v.constant->data());
        return arena_.data() + v.offset;
    }
    template <class T>
    T* at(int id) {
        return static_cast<T*>(ptr(id));
    }
    const Value& value(int id) const { return plan_.values[static_cast<std::size_t>(id)]; }
    std::vector<std::unique_ptr<Kernel::State>> states;

private:
    const Plan& plan_;
    std::vector<std::byte, std::allocator<std::byte>> arena_;
};

}  // namespace mivo::engine
