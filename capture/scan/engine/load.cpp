// Reading a model, fixing its input, inferring shapes, folding constants and planning the buffers.
#include <onnx/onnx_pb.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <new>
#include <set>
#include <unordered_map>

#include "capture/scan/engine/plan.hpp"

namespace mivo::engine {
namespace {

// memcpy for byte counts that may be zero: an empty tensor's buffer may be a null pointer, which
// memcpy may not be given even for no bytes.
void copy_bytes(void* to, const void* from, std::size_t n) {
    if (n != 0) std::memcpy(to, from, n);
}

}  // namespace

// Plural phrases, so that they fit into the error sentences, as in "holds 64-bit integers, not
// 32-bit floats".
const char* dtype_name(DType t) {
    switch (t) {
        case DType::kF32: return "32-bit floats";
        case DType::kI8: return "8-bit signed integers";
        case DType::kU8: return "8-bit unsigned integers";
        case DType::kI32: return "32-bit integers";
        case DType::kI64: return "64-bit integers";
    }
    return "values";
}

std::size_t dtype_size(DType t) {
    switch (t) {
        case DType::kF32: return 4;
        case DType::kI8: return 1;
        case DType::kU8: return 1;
        case DType::kI32: return 4;
        case DType::kI64: return 8;
    }
    return 1;
}

// Gives a view of the output's buffer, not a copy, so it is valid no longer than the output's
// data.
Result<std::span<const float>> f32_values(const Output& out) {
    if (out.type != DType::kF32)
        return std::unexpected("the output \"" + out.name + "\" holds " + dtype_name(out.type) +
                               ", not 32-bit floats");
    return std::span<const float>(static_cast<const float*>(out.data), out.count);
}

// No dimensions at all count as one element, a scalar; a zero dimension gives 0, which is a usable
// shape. Negative dimensions and products above kMaxTensorElements give nothing.
std::optional<std::int64_t> element_count(const Shape& s) {
    std::int64_t n = 1;
    for (std::int64_t d : s) {
        if (d < 0) return std::nullopt;
        // Compares by division before multiplying, so that the product cannot overflow. Zero is
        // left out because it cannot be divided by.
        if (d != 0 && n > kMaxTensorElements / d) return std::nullopt;
        n *= d;
    }
    if (n > kMaxTensorElements) return std::nullopt;
    return n;
}

std::string shape_text(const Shape& s) {
    std::string t = "[";
    for (std::size_t i = 0; i < s.size(); ++i) t += (i ? "," : "") + std::to_string(s[i]);
    return t + "]";
}

// ---- node view ----

const std::string& NodeView::op() const { return node_.op_type(); }
// A node's name is optional in ONNX, so an unnamed one is called after its first output.
static std::string node_label(const onnx::NodeProto& n) {
    const std::string& name = !n.name().empty() ? n.name() : n.output_size() > 0 ? n.output(0) : n.name();
    return n.op_type() + " node \"" + name + "\"";
}
std::string NodeView::label() const { return node_label(node_); }
std::size_t NodeView::output_count() const { return static_cast<std::size_t>(node_.output_size()); }

// Gives a pointer into the node, valid as long as the node is, or null when it has no attribute of
// that name.
static const onnx::AttributeProto* find_attr(const onnx::NodeProto& n, const char* name) {
    for (const auto& a : n.attribute())
        if (a.name() == name) return &a;
    return nullptr;
}
// An attribute of the right name but another type counts as absent, here and in the three getters
// below. A builder that uses value_or then takes its default and reports nothing.
std::optional<std::int64_t> NodeView::attr_int(const char* name) const {
    const auto* a = find_attr(node_, name);
    if (!a || a->type() != onnx::AttributeProto::INT) return std::nullopt;
    return a->i();
}
std::optional<float> NodeView::attr_float(const char* name) const {
    const auto* a = find_attr(node_, name);
    if (!a || a->type() != onnx::AttributeProto::FLOAT) return std::nullopt;
    return a->f();
}
std::optional<std::string> NodeView::attr_string(const char* name) const {
    const auto* a = find_attr(node_, name);
    if (!a || a->type() != onnx::AttributeProto::STRING) return std::nullopt;
    return a->s();
}
std::optional<std::vector<std::int64_t>> NodeView::attr_ints(const char* name) const {
    const auto* a = find_attr(node_, name);
    if (!a || a->type() != onnx::AttributeProto::INTS) return std::nullopt;
    return std::vector<std::int64_t>(a->ints().begin(), a->ints().end());
}

// For operators that need an input's values while the model loads, not just its shape. Fails when
// the input is computed at run time; 32-bit integers are widened, so callers deal with one type.
Result<std::vector<std::int64_t>> NodeView::const_ints(std::size_t i) const {
    const Value& v = input(i);
    if (!v.constant) return std::unexpected(label() + " needs input " + std::to_string(i) + " to be a constant");
    std::vector<std::int64_t> out(static_cast<std::size_t>(v.count));
    if (v.type == DType::kI64)
        copy_bytes(out.data(), v.constant->data(), out.size() * 8);
    else if (v.type == DType::kI32)
        for (std::size_t k = 0; k < out.size(); ++k) {
            std::int32_t x;
            // The constant is stored as bare bytes, so each number is copied out instead of being
            // read through a cast pointer.
            std::memcpy(&x, v.constant->data() + 4 * k, 4);
            out[k] = x;
        }
    else
        return std::unexpected(label() + " needs integers in input " + std::to_string(i) + ", not " +
                               dtype_name(v.type));
    return out;
}

// ---- workspace ----

Workspace::Workspace(const Plan& plan) : plan_(plan), arena_(plan.arena_bytes) {}

// ---- reading tensors ----

namespace {

// Takes an int because the file format stores the type as a plain number, which may be one that
// has no name here.
Result<DType> dtype_of(int t) {
    switch (t) {
        case onnx::TensorProto::FLOAT: return DType::kF32;
        case onnx::TensorProto::INT8: return DType::kI8;
        case onnx::TensorProto::UINT8: return DType::kU8;
        case onnx::TensorProto::INT32: return DType::kI32;
        case onnx::TensorProto::INT64: return DType::kI64;
        default: return std::unexpected("element type " + std::to_string(t) + " is not supported");
    }
}

// Turns a tensor of the file into a constant Value with its elements packed in native form. A
// tensor keeps its data either as raw bytes or in a typed list; both end up in the same byte
// vector, and in both cases the amount must match the shape exactly.
Result<Value> read_tensor(const onnx::TensorProto& t) {
    Value v;
    v.name = t.name();
    auto type = dtype_of(t.data_type());
    if (!type) return std::unexpected("the tensor \"" + t.name() + "\" has " + type.error());
    v.type = *type;
    v.shape.assign(t.dims().begin(), t.dims().end());
    auto n = element_count(v.shape);
    if (!n) return std::unexpected("the tensor \"" + t.name() + "\" has the unusable shape " + shape_text(v.shape));
    v.count = *n;
    // Only the model's own bytes are at hand, so there is nowhere to read such data from.
    if (t.data_location() == onnx::TensorProto::EXTERNAL)
        return std::unexpected("the tensor \"" + t.name() + "\" keeps its data outside the model");
    const std::size_t size = dtype_size(v.type);
    const std::size_t bytes = static_cast<std::size_t>(*n) * size;
    auto data = std::make_shared<std::vector<std::byte>>();
    auto wrong = [&](std::size_t got) {
        return std::unexpected("the tensor \"" + t.name() + "\" of shape " + shape_text(v.shape) + " holds " +
                               std::to_string(got) + " values");
    };
    // ONNX defines raw data as packed and little-endian. It is copied unchanged, which counts on
    // the machine having that byte order.
    if (t.has_raw_data()) {
        if (t.raw_data().size() != bytes) return wrong(t.raw_data().size() / size);
        data->resize(bytes);
        copy_bytes(data->data(), t.raw_data().data(), bytes);
    } else {
        data->resize(bytes);
        // Copies one of the typed lists element by element. The cast must give a type of exactly
        // `size` bytes, as that many are copied from it; a list of the wrong length is refused
        // before anything is written.
        auto put = [&](auto src, auto cast) -> bool {
            if (static_cast<std::size_t>(src.size()) != static_cast<std::size_t>(*n)) return false;
            for (int k = 0; k < src.size(); ++k) {
                auto x = cast(src.Get(k));
                std::memcpy(data->data() + static_cast<std::size_t>(k) * size, &x, size);
            }
            return true;
        };
        bool ok = false;
        switch (v.type) {
            case DType::kF32: ok = put(t.float_data(), [](float x) { return x; }); break;
            // ONNX keeps 8-bit integers in the 32-bit list, so they are narrowed on the way.
            case DType::kI8: ok = put(t.int32_data(), [](std::int32_t x) { return static_cast<std::int8_t>(x); }); break;
            case DType::kU8: ok = put(t.int32_data(), [](std::int32_t x) { return static_cast<std::uint8_t>(x); }); break;
            case DType::kI32: ok = put(t.int32_data(), [](std::int32_t x) { return x; }); break;
            case DType::kI64: ok = put(t.int64_data(), [](std::int64_t x) { return x; }); break;
        }
        // Counts the list that was read, only to name the number in the error.
        if (!ok) {
            std::size_t got = 0;
            switch (v.type) {
                case DType::kF32: got = static_cast<std::size_t>(t.float_data_size()); break;
                case DType::kI64: got = static_cast<std::size_t>(t.int64_data_size()); break;
                default: got = static_cast<std::size_t>(t.int32_data_size()); break;
            }
            return wrong(got);
        }
    }
    // A Value with `constant` set is what the loader treats as known at load time: it can be
    // folded, or used as weights.
    v.constant = std::move(data);
    return v;
}

// Rounds up to a multiple of 64: 1 becomes 64, 64 stays, 65 becomes 128. All slots of the arena
// start on such a boundary.
std::size_t align_up(std::size_t x) { return (x + 63) & ~std::size_t{63}; }

}  // namespace

// ---- loading ----

Result<std::shared_ptr<const Model>> Model::load(std::span<const std::uint8_t> bytes, std::vector<std::int64_t> input_shape) {
    // The parser takes the length as an int, so a larger size must not reach the cast.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        return std::unexpected("the model of " + std::to_string(bytes.size()) + " bytes is too large to read");
    onnx::ModelProto model;
    if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return std::unexpected(std::string("the model is not a readable ONNX file"));
    // Only the default domain's version is checked here. Importing another domain is no error by
    // itself; a node that uses one is refused further down.
    for (const auto& os : model.opset_import()) {
        if ((os.domain().empty() || os.domain() == "ai.onnx") && (os.version() < 7 || os.version() > 13))
            return std::unexpected("operator set " + std::to_string(os.version()) +
                                   " of the default domain is not supported");
    }
    const onnx::GraphProto& g = model.graph();
    auto plan = std::make_shared<Plan>();
    // Maps a value's name to its index in plan->values. Values are only ever appended, so an index
    // stays right for the life of the plan.
    std::unordered_map<std::string, int> ids;
    // Each name may be made once; a later value of the same name would silently change what other
    // nodes read. Appending can move the vector, so a reference to a Value must not be used after
    // this call.
    auto add_value = [&](Value v) -> Result<int> {
        if (v.name.empty()) return std::unexpected(std::string("a value has no name"));
        if (ids.count(v.name)) return std::unexpected("the value \"" + v.name + "\" is made twice");
        const int id = static_cast<int>(plan->values.size());
        ids.emplace(v.name, id);
        plan->values.push_back(std::move(v));
        return id;
    };

    // The initializers go in first, since the loop over the graph inputs recognises weights by
    // finding their names here.
    for (const auto& t : g.initializer()) {
        auto v = read_tensor(t);
        if (!v) return std::unexpected(v.error());
        if (auto id = add_value(std::move(*v)); !id) return std::unexpected(id.error());
    }
    // Input 0 is the one runtime input; other graph inputs must be initializers.
    int first_input = -1;
    for (const auto& in : g.input()) {
        // A model may list its weights among the graph inputs too; those already have a value.
        if (ids.count(in.name())) continue;
        if (first_input >= 0)
            return std::unexpected("the model has a second input \"" + in.name() + "\" without a value");
        Value v;
        v.name = in.name();
        v.type = DType::kF32;
        // The caller's shape is taken as it is; whatever shape the model declares for its input is
        // not consulted.
        v.shape = input_shape;
        auto n = element_count(v.shape);
        if (!n) return std::unexpected("the input shape " + shape_text(input_shape) + " is unusable");
        v.count = *n;
        if (in.type().has_tensor_type() && in.type().tensor_type().elem_type() != onnx::TensorProto::FLOAT)
            return std::unexpected("the input \"" + in.name() + "\" does not take 32-bit floats");
        auto id = add_value(std::move(v));
        if (!id) return std::unexpected(id.error());
        first_input = *id;
    }
    if (first_input < 0) return std::unexpected(std::string("the model has no input"));
    plan->input_id = first_input;

    // Who reads each value (node, input slot), for fusing a Clip into the Conv before it and for
    // keeping values that only convolutions read in oneDNN's own layouts.
    std::unordered_map<std::string, std::vector<std::pair<int, int>>> readers;
    for (int k = 0; k < g.node_size(); ++k)
        for (int slot = 0; slot < g.node(k).input_size(); ++slot)
            if (!g.node(k).input(slot).empty()) readers[g.node(k).input(slot)].push_back({k, slot});
    std::set<std::string> graph_outputs;
    for (const auto& out : g.output()) graph_outputs.insert(out.name());
    // Decides whether a value may stay in a oneDNN layout. A graph output may not, because the
    // caller reads it as plain floats. Readers must be convolutions taking it as their input, slot
    // 0, since weights and bias are expected plain. A value without readers gives no.
    auto read_only_by_convs = [&](const std::string& name) {
        if (graph_outputs.count(name)) return false;
        auto it = readers.find(name);
        if (it == readers.end() || it->second.empty()) return false;
        for (const auto& [k, slot] : it->second) {
            const auto& r = g.node(k);
            if (slot != 0 || r.op_type() != "Conv" || (!r.domain().empty() && r.domain() != "ai.onnx")) return false;
        }
        return true;
    };
    // Indexes of Clip nodes that a convolution has taken over; the loop skips them when it gets
    // there.
    std::set<int> fused_away;

    // The input has the front of the arena to itself, so the slots of computed values begin behind
    // it.
    std::size_t arena = align_up(static_cast<std::size_t>(plan->values[first_input].count) * 4);
    // Goes through the nodes in file order, which ONNX requires to be an order of computation.
    // Each node ends in one of three ways: replaced by a mere view of its input, folded into
    // constants, or added as a step.
    for (int node_index = 0; node_index < g.node_size(); ++node_index) {
        if (fused_away.count(node_index)) continue;
        const onnx::NodeProto& node = g.node(node_index);
        if (!node.domain().empty() && node.domain() != "ai.onnx")
            return std::unexpected("the operator " + node.domain() + "." + node.op_type() + " is not supported");
        // oneDNN's builders are asked first, so they win over an own loop for the same operator.
        KernelBuilder build = find_dnnl_builder(node.op_type());
        if (!build) build = find_builder(node.op_type());
        if (!build) return std::unexpected("the operator " + node.op_type() + " is not supported");
        std::vector<int> inputs;
        // Stays true for a node without any input, which is therefore folded as well. Optional
        // inputs left out get the id -1 and do not count against it.
        bool all_constant = true;
        for (const auto& name : node.input()) {
            if (name.empty()) {
                inputs.push_back(-1);
                continue;
            }
            auto it = ids.find(name);
            if (it == ids.end())
                return std::unexpected(node_label(node) + " reads \"" + name + "\", which nothing before it makes");
            inputs.push_back(it->second);
            if (!plan->values[static_cast<std::size_t>(it->second)].constant) all_constant = false;
        }
        // A Transpose that swaps the last two of three dimensions, read only by convolutions, costs
        // nothing: they read its input as it is, as channels-last (the layout they run on).
        if (node.op_type() == "Transpose" && !all_constant && node.input_size() == 1 && node.output_size() == 1 &&
            read_only_by_convs(node.output(0))) {
            const Value& x = plan->values[static_cast<std::size_t>(inputs[0])];
            std::vector<std::int64_t> perm;
            for (const auto& a : node.attribute())
                if (a.name() == "perm" && a.type() == onnx::AttributeProto::INTS) perm.assign(a.ints().begin(), a.ints().end());
            // Only a plain float tensor will do, as the channels-last description is true of plain
            // bytes. Input [1,100,80] becomes the value [1,80,100] over the same memory.
            if (x.type == DType::kF32 && !x.layout && x.shape.size() == 3 && perm == std::vector<std::int64_t>{0, 2, 1}) {
                Value v;
                v.name = node.output(0);
                v.type = DType::kF32;
                v.shape = {x.shape[0], x.shape[2], x.shape[1]};
                v.count = x.count;
                // Points at the input's own slot: no step, no copy. This works because the arena
                // never gives a slot out twice, so the bytes are still there when the convolutions
                // read them.
                v.offset = x.offset;
                v.layout = channels_last_layout(v.shape);
                v.layout_bytes = static_cast<std::size_t>(v.count) * 4;
                if (auto id = add_value(std::move(v)); !id) return std::unexpected(id.error());
                continue;
            }
        }
        NodeView view(node, plan->values, inputs);
        // First call: checks the node and fills view.outputs. The outputs' shapes must be known
        // before their values can be added, and their ids before the kernel can be made.
        auto declared = build(view, false);
        if (!declared) return std::unexpected(declared.error());
        if (view.outputs.size() != static_cast<std::size_t>(node.output_size()))
            return std::unexpected(view.label() + " has " + std::to_string(node.output_size()) + " outputs, not " +
                                   std::to_string(view.outputs.size()));
        // A Conv whose one output goes only to a Clip with constant bounds applies the Clip itself and
        // writes the Clip's output.
        std::string first_output_name = node.output_size() > 0 ? node.output(0) : std::string();
        if (node.op_type() == "Conv" && !all_constant && node.output_size() == 1 && !graph_outputs.count(node.output(0))) {
            auto it = readers.find(node.output(0));
            // The Clip must be the only reader and must take the value as its data, not as a
            // bound; anyone else would need the unclipped result, which is no longer produced
            // after fusing.
            if (it != readers.end() && it->second.size() == 1 && it->second[0].second == 0) {
                const int k = it->second[0].first;
                const onnx::NodeProto& clip = g.node(k);
                // Older operator sets keep Clip's bounds in attributes. Such a Clip is not fused
                // and runs as a step of its own.
                bool fits = clip.op_type() == "Clip" && (clip.domain().empty() || clip.domain() == "ai.onnx") &&
                            clip.output_size() == 1 && clip.input_size() <= 3 && clip.attribute_size() == 0;
                // A bound that is left out stays infinite and so limits nothing. Input 1 is the
                // lower bound and input 2 the upper: a Clip to 0 and 6 gives {0, 6}, one with only
                // a lower 0 gives {0, infinity}.
                float bound[2] = {-INFINITY, INFINITY};
                for (int b = 1; fits && b < clip.input_size(); ++b) {
                    if (clip.input(b).empty()) continue;
                    // Only initializers and values of earlier nodes are known by now. A bound made
                    // between the Conv and its Clip is not found, and the two stay apart.
                    auto c = ids.find(clip.input(b));
                    if (c == ids.end()) {
                        fits = false;
                        break;
                    }
                    const Value& v = plan->values[static_cast<std::size_t>(c->second)];
                    if (!v.constant || v.type != DType::kF32 || v.count != 1) {
                        fits = false;
                        break;
                    }
                    std::memcpy(&bound[b - 1], v.constant->data(), 4);
                }
                if (fits) {
                    view.fused_clip = std::pair{bound[0], bound[1]};
                    // The convolution now makes the Clip's output under the Clip's name, so later
                    // nodes find it. The name in between is never made, and nothing else reads it.
                    first_output_name = clip.output(0);
                    fused_away.insert(k);
                }
            }
        }
        // Must come after the fusing, because the readers that count are those of the value
        // actually written, which may be the Clip's.
        view.native_output = !all_constant && node.output_size() == 1 && read_only_by_convs(first_output_name);
        // Outputs get their slots.
        const std::size_t first_out = plan->values.size();
        for (std::size_t k = 0; k < view.outputs.size(); ++k) {
            Value v;
            v.name = k == 0 ? first_output_name : node.output(static_cast<int>(k));
            v.type = view.outputs[k].first;
            v.shape = view.outputs[k].second;
            auto n = element_count(v.shape);
            if (!n)
                return std::unexpected(view.label() + " would make the unusable shape " + shape_text(v.shape));
            v.count = *n;
            // Outputs nobody wants may have no name, but add_value insists on one.
            if (v.name.empty()) v.name = node.name() + ":unused" + std::to_string(k);
            auto id = add_value(std::move(v));
            if (!id) return std::unexpected(id.error());
            view.output_ids.push_back(*id);
        }
        // Second call: the ids, the fused bounds and the permission for a native layout are now
        // set, so the kernel can be built.
        auto kernel = build(view, true);
        if (!kernel) return std::unexpected(kernel.error());
        if (all_constant) {
            // Fold: run the kernel now on the constants and keep its outputs as constants.
            Plan tmp;
            // The folding runs in a plan of its own, so that its offsets and memory do not touch
            // the real one. Only the new outputs need room, since all inputs are constants.
            tmp.values = plan->values;
            std::size_t off = 0;
            for (std::size_t k = first_out; k < tmp.values.size(); ++k) {
                tmp.values[k].offset = off;
                off = align_up(off + static_cast<std::size_t>(tmp.values[k].count) * dtype_size(tmp.values[k].type));
                if (off > kMaxPlanBytes) return std::unexpected(view.label() + " makes too large a constant");
            }
            tmp.arena_bytes = off;
            Workspace ws(tmp);
            auto state = (*kernel)->make_state(ws);
            if (auto r = (*kernel)->run(ws, state.get()); !r)
                return std::unexpected(view.label() + " failed while folding: " + r.error());
            for (std::size_t k = first_out; k < plan->values.size(); ++k) {
                const Value& v = tmp.values[k];
                const std::size_t n = static_cast<std::size_t>(v.count) * dtype_size(v.type);
                auto data = std::make_shared<std::vector<std::byte>>(n);
                copy_bytes(data->data(), ws.ptr(static_cast<int>(k)), n);
                // Marks the output as known at load time, so a following node that reads only
                // constants is folded in its turn, and folding works its way down a chain up to
                // the weights of a Conv.
                plan->values[k].constant = std::move(data);
            }
            // A folded node leaves no step and takes no room in the real arena.
            continue;
        }
        // From here on the next convolution sees the value's true layout as its input's layout.
        if (view.output_layout) {
            Value& v = plan->values[first_out];
            v.layout = view.output_layout;
            v.layout_bytes = view.output_layout_bytes;
        }
        for (std::size_t k = first_out; k < plan->values.size(); ++k) {
            Value& v = plan->values[k];
            // Slots are handed out after the kernel is built; that is early enough, because
            // kernels fetch their pointers in make_state, when a session is made.
            v.offset = arena;
            const std::size_t bytes = v.layout ? v.layout_bytes : static_cast<std::size_t>(v.count) * dtype_size(v.type);
            // The size is checked by itself before it is added, so that the sum below stays far
            // from overflowing.
            if (bytes > kMaxPlanBytes)
                return std::unexpected("the model needs more than " + std::to_string(kMaxPlanBytes >> 20) +
                                       " MiB of working memory");
            arena = align_up(arena + bytes);
            if (arena > kMaxPlanBytes)
                return std::unexpected("the model needs more than " + std::to_string(kMaxPlanBytes >> 20) +
                                       " MiB of working memory");
        }
        // Steps run in the order they are added here, which is the order of the nodes.
        plan->steps.push_back(Step{node.op_type(), std::move(*kernel)});
    }
    plan->arena_bytes = arena;
    if (g.output_size() == 0) return std::unexpected(std::string("the model has no output"));
    for (const auto& out : g.output()) {
        auto it = ids.find(out.name());
        // Also catches an output whose name no initializer, input or node has given.
        if (it == ids.end()) return std::unexpected("nothing makes the output \"" + out.name() + "\"");
        plan->output_ids.push_back(it->second);
    }
    return std::make_shared<const Model>(std::move(plan));
}

std::size_t Model::input_count() const { return static_cast<std::size_t>(plan_->values[plan_->input_id].count); }

std::vector<std::string> Model::planned_ops() const {
    std::vector<std::string> out;
    for (const auto& s : plan_->steps)
        if (std::find(out.begin(), out.end(), s.op) == out.end()) out.push_back(s.op);
    return out;
}

std::vector<std::string> Model::step_ops() const {
    std::vector<std::string> out;
    for (const auto& s : plan_->steps) out.push_back(s.op);
    return out;
}

bool runs_on_onednn(const std::string& op) { return find_dnnl_builder(op) != nullptr; }

Result<Session> Model::new_session() const {
    // Making a session allocates the arena and oneDNN's buffers, and both report failure by
    // throwing; callers get it as a Result like any other error.
    try {
        return Session(plan_);
    } catch (const std::exception& e) {
        return std::unexpected(std::string("the model's working memory could not be set up: ") + e.what());
    }
}

// ---- sessions ----

Session::Session(std::shared_ptr<const Plan> plan) : plan_(std::move(plan)), ws_(std::make_unique<Workspace>(*plan_)) {
    // One state per step in the same order, since run() pairs them by index. The states point into
    // the workspace, which sits behind a unique_ptr and so stays in place when the Session is
    // moved.
    for (const auto& step : plan_->steps) ws_->states.push_back(step.kernel->make_state(*ws_));
    for (int id : plan_->output_ids) {
        const Value& v = plan_->values[static_cast<std::size_t>(id)];
        // The pointers are set once for good. Each run writes into the same memory, which is why
        // an earlier result is gone after the next run.
        outputs_.push_back(Output{v.name, v.type, v.shape, ws_->ptr(id), static_cast<std::size_t>(v.count)});
    }
}
// Defined here because the header only forward-declares Workspace, and destroying it through the
// unique_ptr needs the full type.
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

// Copies the input into its slot and runs the steps one after the other, each reading and writing
// the workspace. The first failing step ends the run; the buffers may then hold values of both
// this run and the one before.
Result<std::span<const Output>> Session::run(std::span<const float> input) {
    const Value& in = plan_->values[static_cast<std::size_t>(plan_->input_id)];
    if (input.size() != static_cast<std::size_t>(in.count))
        return std::unexpected("the input holds " + std::to_string(input.size()) + " values, not " +
                               std::to_string(in.count));
    copy_bytes(ws_->ptr(plan_->input_id), input.data(), input.size_bytes());
    // The list is filled only by time_steps(), so being non-empty doubles as the switch.
    const bool timed = !step_seconds_.empty();
    timespec t0{}, t1{};
    // Counts the calling thread's CPU time, so time spent waiting or on other threads is not
    // included.
    if (timed) clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    for (std::size_t k = 0; k < plan_->steps.size(); ++k) {
        auto r = plan_->steps[k].kernel->run(*ws_, ws_->states[k].get());
        if (!r) return std::unexpected(plan_->steps[k].op + " failed: " + r.error());
        if (timed) {
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
            step_seconds_[k] += static_cast<double>(t1.tv_sec - t0.tv_sec) + static_cast<double>(t1.tv_nsec - t0.tv_nsec) * 1e-9;
            // The end of one step is the start of the next, so one clock reading per step is
            // enough.
            t0 = t1;
        }
    }
    return std::span<const Output>(outputs_);
}

void Session::time_steps() {
    // A second call keeps the times added up so far instead of starting again at zero.
    if (step_seconds_.empty()) step_seconds_.assign(plan_->steps.size(), 0.0);
}

}  // namespace mivo::engine
