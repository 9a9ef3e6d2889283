// The operators that run as our own loops: element-wise arithmetic with broadcasting, quantizing,
// and the shape operators (copies by index).
// Longer than our other files on purpose: it is the one table of small kernels (find_builder at the
// end), each built on the broadcasting and index-copy helpers above, which split files would have
// to share through a header of their own.
#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <functional>
#include <unordered_map>

#include "capture/scan/engine/plan.hpp"

namespace mivo::engine {
namespace {

using Built = Result<std::unique_ptr<Kernel>>;
// The returned std::unexpected converts to a Result of another value type, so the checks and the
// builders below can return it directly. The node's label comes first, so the message says which
// node failed.
std::unexpected<std::string> bad(const NodeView& n, const std::string& what) { return std::unexpected(n.label() + " " + what); }

// Row-major strides, counted in elements and filled from the last dimension forward: for [2, 3, 4]
// the last stride is 1, then 1 * 4 = 4, then 4 * 3 = 12, which gives [12, 4, 1]. A shape without
// dimensions gives an empty vector.
std::vector<std::int64_t> strides_of(const Shape& s) {
    std::vector<std::int64_t> st(s.size(), 1);
    for (std::size_t i = s.size(); i-- > 1;) st[i - 1] = st[i] * s[i];
    return st;
}

// Inputs below lo must be present. Those from lo up to hi may be left blank even when they are
// counted, so a builder must ask has_input before it touches one of them. The int in the result
// carries nothing; callers look only at whether there is an error.
Result<int> need_inputs(const NodeView& n, std::size_t lo, std::size_t hi) {
    if (n.input_count() < lo || n.input_count() > hi || !n.has_input(0))
        return bad(n, "has " + std::to_string(n.input_count()) + " inputs");
    for (std::size_t i = 0; i < lo; ++i)
        if (!n.has_input(i)) return bad(n, "lacks input " + std::to_string(i));
    return 0;
}

// Reads the input without asking whether it is there, so need_inputs, or has_input for an optional
// one, has to come first.
Result<int> need_f32(const NodeView& n, std::size_t i) {
    if (n.input(i).type != DType::kF32) return bad(n, std::string("needs 32-bit floats, not ") + dtype_name(n.input(i).type));
    return 0;
}

// Broadcast shape of two shapes (numpy rules).
Result<Shape> broadcast(const NodeView& n, const Shape& a, const Shape& b) {
    // Shapes are lined up at their last dimension, and the shorter one counts as having leading
    // 1s. [8, 1, 5] with [3, 1] is read as [8, 1, 5] with [1, 3, 1] and gives [8, 3, 5].
    const std::size_t r = std::max(a.size(), b.size());
    Shape out(r);
    for (std::size_t i = 0; i < r; ++i) {
        const std::int64_t x = i < r - a.size() ? 1 : a[i - (r - a.size())];
        const std::int64_t y = i < r - b.size() ? 1 : b[i - (r - b.size())];
        if (x != y && x != 1 && y != 1)
            return bad(n, "cannot broadcast " + shape_text(a) + " with " + shape_text(b));
        // Takes the other size when x is 1 instead of the larger of the two, so 1 against 0 gives
        // 0 and an empty input makes an empty output.
        out[i] = x == 1 ? y : x;
    }
    return out;
}

// Strides of `in` seen through the broadcast output shape (0 where it repeats).
std::vector<std::int64_t> broadcast_strides(const Shape& in, const Shape& out) {
    // Needs an `out` with at least as many dimensions as `in`, as broadcast() returns, or the
    // subtraction for lead would wrap. For `in` [3, 1] seen through [8, 3, 5], lead is 1 and the
    // result is [0, 1, 0]: only the middle coordinate moves through the input.
    std::vector<std::int64_t> st(out.size(), 0);
    const auto own = strides_of(in);
    const std::size_t lead = out.size() - in.size();
    for (std::size_t i = 0; i < in.size(); ++i) st[lead + i] = in[i] == 1 ? 0 : own[i];
    return st;
}

// Calls f(out_index, a_index, b_index) for every element of `out`, walking a N-d counter.
template <class F>
void for_each_broadcast(const Shape& out, const std::vector<std::int64_t>& sa, const std::vector<std::int64_t>& sb, F&& f) {
    // The last dimension runs as a plain inner loop, and the others are counted like an odometer.
    // With a of [2, 1] and b of [3], `out` is [2, 3], sa is [1, 0] and sb is [0, 1]; the calls are
    // (0,0,0), (1,0,1), (2,0,2), (3,1,0), (4,1,1), (5,1,2).
    const std::size_t r = out.size();
    std::int64_t total = 1;
    for (auto d : out) total *= d;
    // Past this point no dimension is 0, so inner is at least 1 and the outer loop moves on.
    if (total == 0) return;
    // A scalar output has one element but no last dimension, and r - 1 below would wrap.
    if (r == 0) {
        f(0, 0, 0);
        return;
    }
    std::vector<std::int64_t> idx(r, 0);
    std::int64_t ia = 0, ib = 0;
    const std::int64_t inner = out[r - 1], ia_step = sa[r - 1], ib_step = sb[r - 1];
    for (std::int64_t o = 0; o < total; o += inner) {
        for (std::int64_t k = 0; k < inner; ++k) f(o + k, ia + k * ia_step, ib + k * ib_step);
        // Steps the next dimension outward by one. When it reaches its size, the out[d] steps it
        // made are taken back from both input positions, it restarts at 0, and the carry goes to
        // the dimension before it; otherwise the break ends the carry.
        for (std::size_t d = r - 1; d-- > 0;) {
            ++idx[d];
            ia += sa[d];
            ib += sb[d];
            if (idx[d] < out[d]) break;
            ia -= sa[d] * out[d];
            ib -= sb[d] * out[d];
            idx[d] = 0;
        }
    }
}

// ---- binary arithmetic ----

enum class BinOp { kAdd, kSub, kMul, kPow };

// Takes one of three paths, chosen when the node is built: equal shapes, a single value on the
// right, or general broadcasting. The first two avoid the index arithmetic of for_each_broadcast.
// The kernel keeps value ids, not pointers, and looks the data up in the workspace on each run.
class BinaryKernel : public Kernel {
public:
    BinaryKernel(BinOp op, int a, int b, int out, Shape shape, std::vector<std::int64_t> sa, std::vector<std::int64_t> sb,
                 bool same, bool b_scalar)
        : op_(op), a_(a), b_(b), out_(out), shape_(std::move(shape)), sa_(std::move(sa)), sb_(std::move(sb)),
          same_(same), b_scalar_(b_scalar) {}
    Result<void> run(Workspace& ws, State*) const override {
        const float* a = ws.at<float>(a_);
        const float* b = ws.at<float>(b_);
        float* o = ws.at<float>(out_);
        const std::int64_t n = ws.value(out_).count;
        // The operator is passed in as a lambda with a type of its own, so the switch below is
        // decided once per run and not once per element.
        auto apply = [&](auto fn) {
            // Tested before b_scalar_, since both flags are true when each input has the same
            // one-element shape.
            if (same_) {
                for (std::int64_t i = 0; i < n; ++i) o[i] = fn(a[i], b[i]);
            } else if (b_scalar_) {
                const float y = b[0];
                for (std::int64_t i = 0; i < n; ++i) o[i] = fn(a[i], y);
            } else {
                for_each_broadcast(shape_, sa_, sb_, [&](std::int64_t oi, std::int64_t ai, std::int64_t bi) {
                    o[oi] = fn(a[ai], b[bi]);
                });
            }
        };
        switch (op_) {
            case BinOp::kAdd: apply([](float x, float y) { return x + y; }); break;
            case BinOp::kSub: apply([](float x, float y) { return x - y; }); break;
            case BinOp::kMul: apply([](float x, float y) { return x * y; }); break;
            // The scalar exponent is tested on each run because the kernel holds only the id of b,
            // not its value. Squaring by one multiplication spares a call of std::pow per element.
            case BinOp::kPow:
                if (b_scalar_ && b[0] == 2.0f) {  // squares, as the spectrum's power takes them
                    apply([](float x, float) { return x * x; });
                    break;
                }
                // Reached with an exponent per element, or with a single one other than 2.
                // Exponents of exactly 2 or 1 still skip std::pow, one element at a time.
                apply([](float x, float y) {
                    if (y == 2.0f) return x * x;
                    if (y == 1.0f) return x;
                    return std::pow(x, y);
                });
                break;
        }
        return {};
    }

private:
    BinOp op_;
    int a_, b_, out_;
    Shape shape_;
    // One stride per output dimension, as broadcast_strides makes them, with 0 where that input
    // repeats. Only the general path reads them.
    std::vector<std::int64_t> sa_, sb_;
    bool same_, b_scalar_;
};

// Shows the order the other builders keep too: check the node, set n.outputs to the types and
// shapes of the results, and stop there with a null kernel if make is false. That null means
// success, not an error. The output ids are read only when make is true, so they need not be there
// for the first kind of call.
template <BinOp Op>
Built build_binary(NodeView& n, bool make) {
    if (auto r = need_inputs(n, 2, 2); !r) return std::unexpected(r.error());
    if (auto r = need_f32(n, 0); !r) return std::unexpected(r.error());
    if (auto r = need_f32(n, 1); !r) return std::unexpected(r.error());
    auto shape = broadcast(n, n.input(0).shape, n.input(1).shape);
    if (!shape) return std::unexpected(shape.error());
    n.outputs = {{DType::kF32, *shape}};
    if (!make) return nullptr;
    const bool same = n.input(0).shape == *shape && n.input(1).shape == *shape;
    // One value on the right is not enough: the left input must already have the output's shape.
    // With a of [4, 5] and b of [1, 1] it has, but a of [5] with b of [1, 1] gives [1, 5], and
    // that goes through the general path.
    const bool b_scalar = n.input(0).shape == *shape && n.input(1).count == 1;
    return std::make_unique<BinaryKernel>(Op, n.input_id(0), n.input_id(1), n.output_ids[0], *shape,
                                          broadcast_strides(n.input(0).shape, *shape),
                                          broadcast_strides(n.input(1).shape, *shape), same, b_scalar);
}

// ---- unary ----

template <class F>
class UnaryKernel : public Kernel {
public:
    // The function is a template parameter and not a pointer, so each operator gets a loop of its
    // own that the compiler can inline. The count is taken from the output, which build_unary
    // gives the shape of the input.
    UnaryKernel(int in, int out) : in_(in), out_(out) {}
    Result<void> run(Workspace& ws, State*) const override {
        const float* a = ws.at<float>(in_);
        float* o = ws.at<float>(out_);
        const std::int64_t n = ws.value(out_).count;
        F f;
        for (std::int64_t i = 0; i < n; ++i) o[i] = f(a[i]);
        return {};
    }

private:
    int in_, out_;
};

// A negative input gives NaN, and run() does not report it as an error.
struct SqrtF {
    float operator()(float x) const { return std::sqrt(x); }
};
// An input of 0 gives minus infinity and a negative one NaN; both go on into the output.
struct LogF {
    float operator()(float x) const { return std::log(x); }
};
// Two forms of the same function, so that std::exp gets only arguments of 0 or less and cannot
// overflow. At x = 100 the second form would be infinity over infinity, which is NaN; at x = -100
// the first would divide by infinity and lose the tiny result. NaN fails the comparison, takes the
// second form and stays NaN.
struct SigmoidF {
    float operator()(float x) const {
        if (x >= 0) return 1.0f / (1.0f + std::exp(-x));
        const float e = std::exp(x);
        return e / (1.0f + e);
    }
};

template <class F>
Built build_unary(NodeView& n, bool make) {
    if (auto r = need_inputs(n, 1, 1); !r) return std::unexpected(r.error());
    if (auto r = need_f32(n, 0); !r) return std::unexpected(r.error());
    // Element-wise operators keep the shape, whatever its number of dimensions.
    n.outputs = {{DType::kF32, n.input(0).shape}};
    if (!make) return nullptr;
    return std::make_unique<UnaryKernel<F>>(n.input_id(0), n.output_ids[0]);
}

// ---- Clip ----

class ClipKernel : public Kernel {
public:
    // An id of -1 for lo or hi stands for a bound the node does not give.
    ClipKernel(int in, int lo, int hi, int out) : in_(in), lo_(lo), hi_(hi), out_(out) {}
    Result<void> run(Workspace& ws, State*) const override {
        // A missing bound becomes an infinity, so the loop needs no separate case for it. The
        // bounds are read on each run, so they may be computed by other nodes.
        const float lo = lo_ >= 0 ? *ws.at<float>(lo_) : -INFINITY;
        const float hi = hi_ >= 0 ? *ws.at<float>(hi_) : INFINITY;
        const float* a = ws.at<float>(in_);
        float* o = ws.at<float>(out_);
        const std::int64_t n = ws.value(out_).count;
        for (std::int64_t i = 0; i < n; ++i) {
            float x = a[i];
            // The lower bound comes first and the upper one last, so the upper wins if they cross:
            // with lo 5 and hi 3, an x of 4 becomes 5 and then 3. NaN fails both comparisons and
            // passes through unchanged.
            x = x < lo ? lo : x;
            o[i] = x > hi ? hi : x;
        }
        return {};
    }

private:
    int in_, lo_, hi_, out_;
};

Built build_clip(NodeView& n, bool make) {
    if (auto r = need_inputs(n, 1, 3); !r) return std::unexpected(r.error());
    // Either bound may be blank on its own, so a node can have an upper bound without a lower one.
    // Blank inputs are skipped before their type is read.
    for (std::size_t i = 0; i < n.input_count(); ++i) {
        if (!n.has_input(i)) continue;
        if (auto r = need_f32(n, i); !r) return std::unexpected(r.error());
        // Looks at the count and not at the shape, so a bound of shape [] and one of shape [1]
        // both pass.
        if (i > 0 && n.input(i).count != 1) return bad(n, "needs a single value for its bound");
    }
    n.outputs = {{DType::kF32, n.input(0).shape}};
    if (!make) return nullptr;
    return std::make_unique<ClipKernel>(n.input_id(0), n.has_input(1) ? n.input_id(1) : -1,
                                        n.has_input(2) ? n.input_id(2) : -1, n.output_ids[0]);
}

// ---- QuantizeLinear / DequantizeLinear ----

// Per-tensor or per-axis parameters: for element i, the parameter index is (i / inner) % channels.
struct QuantAxis {
    // For an input of [2, 3, 4] with the axis 1, inner is 4 and channels is 3. Element 17 gives 17
    // / 4 = 4 and 4 % 3 = 1, the second scale. The defaults of 1 and 1 mean one scale for the
    // whole tensor.
    std::int64_t inner = 1, channels = 1;
};

// Shared by both directions, so quantizing and dequantizing choose their parameters by the same
// rule. Input 1 must be present, which need_inputs has checked in both builders.
Result<QuantAxis> quant_axis(const NodeView& n) {
    const Value& x = n.input(0);
    const Value& scale = n.input(1);
    if (scale.type != DType::kF32) return bad(n, "needs a 32-bit float scale");
    if (n.has_input(2) && n.input(2).count != scale.count) return bad(n, "has a zero point unlike its scale");
    QuantAxis q;
    // A scale of shape [] or [1] serves the whole tensor, and the axis is not even looked at. One
    // value in a shape such as [1, 1] goes on to the next check and is refused.
    if (scale.count == 1 && scale.shape.size() <= 1) return q;
    if (scale.shape.size() != 1) return bad(n, "needs a scale of one dimension");
    // With several scales the axis is 1 unless the node says otherwise. A negative axis counts
    // from the end: -1 on an input of three dimensions becomes 2.
    std::int64_t axis = n.attr_int("axis").value_or(1);
    const auto r = static_cast<std::int64_t>(x.shape.size());
    if (axis < -r || axis >= r) return bad(n, "has the axis " + std::to_string(axis) + " outside its input");
    if (axis < 0) axis += r;
    if (x.shape[static_cast<std::size_t>(axis)] != scale.count)
        return bad(n, "has " + std::to_string(scale.count) + " scales for an axis of " +
                          std::to_string(x.shape[static_cast<std::size_t>(axis)]));
    q.channels = scale.count;
    // The product of the sizes after the axis is the number of neighbouring elements that share a
    // scale. It can be 0 when one of those sizes is 0, but then the tensor is empty and the
    // kernels' loops, which divide by inner, do not run.
    for (std::size_t d = static_cast<std::size_t>(axis) + 1; d < x.shape.size(); ++d) q.inner *= x.shape[d];
    return q;
}

class QuantizeKernel : public Kernel {
public:
    QuantizeKernel(int x, int s, int z, int out, DType t, QuantAxis q) : x_(x), s_(s), z_(z), out_(out), t_(t), q_(q) {}
    Result<void> run(Workspace& ws, State*) const override {
        const float* x = ws.at<float>(x_);
        const float* s = ws.at<float>(s_);
        const std::int64_t n = ws.value(out_).count;
        // build_quantize lets through only the signed and the unsigned 8-bit type, so whatever is
        // not signed here is unsigned.
        const int lo = t_ == DType::kI8 ? -128 : 0, hi = t_ == DType::kI8 ? 127 : 255;
        // The zero point is read in the output's type. That fits because build_quantize takes the
        // output type from the zero point itself; without one, the id is -1 and the value 0.
        auto zp = [&](std::int64_t c) -> int {
            if (z_ < 0) return 0;
            return t_ == DType::kI8 ? ws.at<std::int8_t>(z_)[c] : ws.at<std::uint8_t>(z_)[c];
        };
        void* o = ws.ptr(out_);
        for (std::int64_t i = 0; i < n; ++i) {
            // With one scale the two divisions per element are skipped.
            const std::int64_t c = q_.channels == 1 ? 0 : (i / q_.inner) % q_.channels;
            // Rounds half to even (the default rounding mode), then saturates.
            float r = std::nearbyint(x[i] / s[c]);
            // The zero point is added after rounding, so it has no part in how a half is rounded.
            // With scale 0.5 and zero point 128, x = 1.25 gives 2.5, rounds to 2 and is stored as
            // 130; x = -100 gives -200 + 128 = -72 and saturates to 0 in the unsigned type.
            float v = r + static_cast<float>(zp(c));
            // Clamping is done in floats, before the conversion, because converting a float
            // outside the range of int is undefined. NaN would pass through the clamp, so it has a
            // case of its own and is stored as the integer 0.
            int q;
            if (std::isnan(v))
                q = 0;
            else
                q = static_cast<int>(std::clamp(v, static_cast<float>(lo), static_cast<float>(hi)));
            if (t_ == DType::kI8)
                static_cast<std::int8_t*>(o)[i] = static_cast<std::int8_t>(q);
            else
                static_cast<std::uint8_t*>(o)[i] = static_cast<std::uint8_t>(q);
        }
        return {};
    }

private:
    int x_, s_, z_, out_;
    DType t_;
    QuantAxis q_;
};

Built build_quantize(NodeView& n, bool make) {
    if (auto r = need_inputs(n, 2, 3); !r) return std::unexpected(r.error());
    if (auto r = need_f32(n, 0); !r) return std::unexpected(r.error());
    // The zero point decides the output type; without one the output is unsigned 8-bit.
    const DType t = n.has_input(2) ? n.input(2).type : DType::kU8;
    if (t != DType::kI8 && t != DType::kU8) return bad(n, std::string("cannot make ") + dtype_name(t));
    auto q = quant_axis(n);
    if (!q) return std::unexpected(q.error());
    n.outputs = {{t, n.input(0).shape}};
    if (!make) return nullptr;
    return std::make_unique<QuantizeKernel>(n.input_id(0), n.input_id(1), n.has_input(2) ? n.input_id(2) : -1,
                                            n.output_ids[0], t, *q);
}

class DequantizeKernel : public Kernel {
public:
    DequantizeKernel(int x, int s, int z, int out, DType t, QuantAxis q) : x_(x), s_(s), z_(z), out_(out), t_(t), q_(q) {}
    Result<void> run(Workspace& ws, State*) const override {
        const float* s = ws.at<float>(s_);
        const std::int64_t n = ws.value(out_).count;
        float* o = ws.at<float>(out_);
        // Reads the input and the zero point through the same switch, which is right only because
        // build_dequantize refuses a zero point of another type. The default case is the 32-bit
        // integer, the one other type that builder lets in.
        auto get = [&](int id, std::int64_t i) -> std::int32_t {
            switch (t_) {
                case DType::kI8: return ws.at<std::int8_t>(id)[i];
                case DType::kU8: return ws.at<std::uint8_t>(id)[i];
                default: return ws.at<std::int32_t>(id)[i];
            }
        };
        for (std::int64_t i = 0; i < n; ++i) {
            const std::int64_t c = q_.channels == 1 ? 0 : (i / q_.inner) % q_.channels;
            const std::int32_t z = z_ < 0 ? 0 : get(z_, c);
            // The subtraction is done in integers, before the conversion to float. A stored 130
            // with zero point 128 and scale 0.5 gives 2 * 0.5 = 1.0.
            o[i] = static_cast<float>(get(x_, i) - z) * s[c];
        }
        return {};
    }

private:
    int x_, s_, z_, out_;
    DType t_;
    QuantAxis q_;
};

Built build_dequantize(NodeView& n, bool make) {
    if (auto r = need_inputs(n, 2, 3); !r) return std::unexpected(r.error());
    const DType t = n.input(0).type;
    if (t != DType::kI8 && t != DType::kU8 && t != DType::kI32)
        return bad(n, std::string("cannot read ") + dtype_name(t));
    // Not only a matter of form: the kernel keeps a single type and reads both the input and the
    // zero point with it.
    if (n.has_input(2) && n.input(2).type != t) return bad(n, "has a zero point of another type");
    auto q = quant_axis(n);
    if (!q) return std::unexpected(q.error());
    n.outputs = {{DType::kF32, n.input(0).shape}};
    if (!make) return nullptr;
    return std::make_unique<DequantizeKernel>(n.input_id(0), n.input_id(1), n.has_input(2) ? n.input_id(2) : -1,
                                              n.output_ids[0], t, *q);
}

// ---- index copies: every shape operator is a table from output element to input element ----

// A kernel that copies element map[i] of the input to element i of the output (-1: the fill value).
// Where the map goes on in runs (input elements one after another, or one before another, or fill),
// as the maps of reshapes, splits, pads and framings do, each run is copied whole.
class GatherCopyKernel : public Kernel {
public:
    // The map has one entry per output element, counted in elements and not bytes. Its entries are
    // not checked here or in run(), so the builder must keep them below the input's count.
    GatherCopyKernel(int in, int out, std::vector<std::int64_t> map, std::size_t elem, float fill)
        : in_(in), out_(out), elem_(elem), fill_(fill) {
        runs_ = runs_of(map);
        // Keeps the runs only if they average at least four elements. Of 12 entries, 3 runs give 3
        // * 4 = 12, which is not more than 12, so they stay; 4 runs give 16, and the map is used
        // instead. At most one of runs_ and map_ holds anything, and run() picks its path by that.
        // An empty map leaves both empty, and nothing is copied.
        if (runs_.size() * kShortRun > map.size()) {
            runs_.clear();  // mostly single elements (a transpose): the map itself is quicker
            map_ = std::move(map);
        }
    }
    Result<void> run(Workspace& ws, State*) const override {
        const auto* a = static_cast<const std::byte*>(ws.ptr(in_));
        auto* o = static_cast<std::byte*>(ws.ptr(out_));
        if (!runs_.empty()) {
            for (const Run& r : runs_) copy_run(a, o, r);
            return {};
        }
        // Four-byte elements that are not floats take this path as well. Their fill is 0.0f, since
        // build_pad refuses another one for them, and its bits are all zero, so it is the integer
        // 0 too. The other sizes are filled with zero bytes and do not use fill_.
        if (elem_ == 4) {
            const float* af = reinterpret_cast<const float*>(a);
            float* of = reinterpret_cast<float*>(o);
            for (std::size_t i = 0; i < map_.size(); ++i) of[i] = map_[i] < 0 ? fill_ : af[map_[i]];
        } else {
            for (std::size_t i = 0; i < map_.size(); ++i) {
                if (map_[i] < 0)
                    std::memset(o + i * elem_, 0, elem_);
                else
                    std::memcpy(o + i * elem_, a + static_cast<std::size_t>(map_[i]) * elem_, elem_);
            }
        }
        return {};
    }

private:
    static constexpr std::size_t kShortRun = 4;  // average run length below which the map is used
    // For a step of -1, `from` is the highest input element of the run, the one that goes to the
    // lowest output position. The map 5, 4, 3 is the single run {0, 5, 3, -1}.
    struct Run {
        std::size_t to;    // first output element
        std::int64_t from;  // first input element (-1: fill)
        std::size_t count;
        int step;  // +1 or -1 through the input (0 for fill)
    };
    // Cuts the map greedily from left to right. For -1, -1, 0, 1, 2, 1, 0 it finds {0, -1, 2, 0},
    // {2, 0, 3, 1} and {5, 1, 2, -1}. Together the runs cover each output element once, in order.
    static std::vector<Run> runs_of(const std::vector<std::int64_t>& map) {
        std::vector<Run> runs;
        for (std::size_t i = 0; i < map.size();) {
            Run r{i, map[i], 1, 0};
            // The first two entries fix the direction of the run. An element with no neighbour to
            // go on with gets the step 1, so copy_run handles it as a forward run of one.
            if (map[i] >= 0 && i + 1 < map.size() && map[i + 1] >= 0 && (map[i + 1] == map[i] + 1 || map[i + 1] == map[i] - 1))
                r.step = map[i + 1] == map[i] + 1 ? 1 : -1;
            else if (map[i] >= 0)
                r.step = 1;
            // j stops at the first entry that does not belong to the run, and the next run starts
            // there. As it begins at i + 1, each pass takes at least one element and the loop
            // ends.
            std::size_t j = i + 1;
            if (map[i] < 0)
                while (j < map.size() && map[j] < 0) ++j;
            else
                while (j < map.size() && map[j] == map[j - 1] + r.step) ++j;
            r.count = j - i;
            runs.push_back(r);
            i = j;
        }
        return runs;
    }
    // Works in byte positions, so element numbers are multiplied by elem_ first. The copies need
    // an input and an output that do not overlap.
    void copy_run(const std::byte* a, std::byte* o, const Run& r) const {
        std::byte* to = o + r.to * elem_;
        if (r.from < 0) {
            if (elem_ == 4) {
                std::fill_n(reinterpret_cast<float*>(to), r.count, fill_);
            } else {
                std::memset(to, 0, r.count * elem_);
            }
            return;
        }
        const std::byte* from = a + static_cast<std::size_t>(r.from) * elem_;
        if (r.step > 0) {
            std::memcpy(to, from, r.count * elem_);
        } else if (elem_ == 4) {
            const float* f = reinterpret_cast<const float*>(from);
            float* t = reinterpret_cast<float*>(to);
            // f points at the highest element of the run, so the range starts count - 1 elements
            // below it and ends just past it. From element 5 with a count of 3, it reads elements
            // 3 to 5 backwards and writes 5, 4, 3.
            std::reverse_copy(f + 1 - r.count, f + 1, t);
        } else {
            // The same backward walk for other element sizes, one element at a time, because a
            // single memcpy cannot turn the order round.
            for (std::size_t k = 0; k < r.count; ++k) std::memcpy(to + k * elem_, from - k * elem_, elem_);
        }
    }

    int in_, out_;
    std::vector<std::int64_t> map_;
    std::vector<Run> runs_;
    std::size_t elem_;
    float fill_;
};

// Builds the map by calling src(out_coords) for each output element.
std::vector<std::int64_t> make_map(const Shape& out, const std::function<std::int64_t(const std::vector<std::int64_t>&)>& src) {
    // This is the slow part, one std::function call per output element, and it is done while the
    // kernel is built, not when it runs. A shape without dimensions gives one entry, from a call
    // with no coordinates; a size of 0 gives an empty map without a call.
    std::int64_t total = 1;
    for (auto d : out) total *= d;
    std::vector<std::int64_t> map(static_cast<std::size_t>(total));
    std::vector<std::int64_t> c(out.size(), 0);
    for (std::int64_t i = 0; i < total; ++i) {
        map[static_cast<std::size_t>(i)] = src(c);
        // The last coordinate moves fastest, which matches the order of strides_of, so entry i of
        // the map belongs to element i of the output.
        for (std::size_t d = out.size(); d-- > 0;) {
            if (++c[d] < out[d]) break;
            c[d] = 0;
        }
    }
    return map;
}

class CopyKernel : public Kernel {
public:
    CopyKernel(int in, int out, std::size_t bytes) : in_(in), out_(out), bytes_(bytes) {}
    Result<void> run(Workspace& ws, State*) const override {
        // memmove and not memcpy, so the copy stays right even if the input and output ids lead to
        // overlapping memory.
        std::memmove(ws.ptr(out_), ws.ptr(in_), bytes_);
        return {};
    }

private:
    int in_, out_;
    std::size_t bytes_;
};

// For operators that change the shape but not the order of the elements (reshape and squeeze), so
// the bytes are copied as they stand.
Built copy_kernel(NodeView& n) {
    const Value& v = n.input(0);
    return std::make_unique<CopyKernel>(n.input_id(0), n.output_ids[0], static_cast<std::size_t>(v.count) * dtype_size(v.type));
}

Built build_reshape(NodeView& n, bool make) {
    if (auto r = need_inputs(n, 2, 2); !r) return std::unexpected(r.error());
    // The target shape is needed here to set the output's shape, so it is read while building and
    // not from the workspace.
    auto spec = n.const_ints(1);
    if (!spec) return std::unexpected(spec.error());
    const Value& x = n.input(0);
    const bool allowzero = n.attr_int("allowzero").value_or(0) != 0;
    Shape out(spec->size());
    int infer = -1;
    std::int64_t known = 1;
    for (std::size_t i = 0; i < spec->size(); ++i) {
        std::int64_t d = (*spec)[i];
        // A 0 takes the size at the same position of the input, unless allowzero is set, when it
        // means a real size of 0.
        if (d == 0 && !allowzero) {
            if (i >= x.shape.size()) return bad(n, "copies a dimension its input lacks");
            d = x.shape[i];
        }
        // Only noted here. Its size can be worked out only after the product of the others is
        // known, so it is left out of that product.
        if (d == -1) {
            if (infer >= 0) return bad(n, "has two dimensions to infer");
            infer = static_cast<int>(i);
            continue;
        }
        if (d < 0) return bad(n, "has the dimension " + std::to_string(d));
        out[i] = d;
        // Compares by division before multiplying, so the product cannot overflow on the way to
        // being refused. The test for 0 guards that division.
        if (d != 0 && known > kMaxTensorElements / d) return bad(n, "makes too large a shape");
        known *= d;
    }
    // An input of [2, 3, 4] has 24 elements; with the target [0, -1] the 0 copies 2, known is 2,
    // and the open size becomes 24 / 2 = 12. A known product of 0 is refused, since any size would
    // fit and the division would fail.
    if (infer >= 0) {
        if (known == 0 || x.count % known != 0) return bad(n, "cannot reshape " + shape_text(x.shape) + " to " + shape_text(*spec));
        out[static_cast<std::size_t>(infer)] = x.count / known;
    } else if (known != x.count) {
        return bad(n, "cannot reshape " + shape_text(x.shape) + " to " + shape_text(*spec));
    }
    n.outputs = {{x.type, out}};
    if (!make) return nullptr;
    return copy_kernel(n);
}

// Takes the axes from the second input, else from the attribute, else from the dimensions of size
// 1. The result holds only axes from 0 up, so build_squeeze can compare them with positions
// directly.
Result<std::vector<std::int64_t>> squeeze_axes(const NodeView& n) {
    const Value& x = n.input(0);
    std::vector<std::int64_t> axes;
    if (n.has_input(1)) {
        auto a = n.const_ints(1);
        if (!a) return std::unexpected(a.error());
        axes = *a;
    } else if (auto a = n.attr_ints("axes")) {
        axes = *a;
    } else {
        for (std::size_t i = 0; i < x.shape.size(); ++i)
            if (x.shape[i] == 1) axes.push_back(static_cast<std::int64_t>(i));
    }
    const auto r = static_cast<std::int64_t>(x.shape.size());
    for (auto& a : axes) {
        if (a < -r || a >= r) return bad(n, "has the axis " + std::to_string(a) + " outside its input");
        if (a < 0) a += r;
        if (x.shape[static_cast<std::size_t>(a)] != 1) return bad(n, "cannot squeeze a dimension that is not 1");
    }
    return axes;
}

Built build_squeeze(NodeView& n, bool make) {
    if (auto r = need_inputs(n, 1, 2); !r) return std::unexpected(r.error());
    auto axes = squeeze_axes(n);
    if (!axes) return std::unexpected(axes.error());
    Shape out;
    const Shape& in = n.input(0).shape;
    // Keeps the dimensions that are not named, in their order. [1, 3, 1, 5] becomes [3, 5] without
    // axes and [3, 1, 5] with the axis 0. An axis named twice does no harm, as the list is only
    // searched.
    for (std::size_t i = 0; i < in.size(); ++i)
        if (std::find(axes->begin(), axes->end(), static_cast<std::int64_t>(i)) == axes->end()) out.push_back(in[i]);
    n.outputs = {{n.input(0).type, out}};
    if (!make) return nullptr;
    return copy_kernel(n);
}

Built build_transpose(NodeView& n, bool make) {
    if (auto r = need_inputs(n, 1, 1); !r) return std::unexpected(r.error());
    const Value& x = n.input(0);
    const std::size_t r = x.shape.size();
    std::vector<std::int64_t> perm;
    // Without the attribute the order of the dimensions is reversed.
    if (auto p = n.attr_ints("perm"))
        perm = *p;
    else
        for (std::size_t i = 0; i < r; ++i) perm.push_back(static_cast<std::int64_t>(r - 1 - i));
    if (perm.size() != r) return bad(n, "has a permutation of the wrong length");
    // With the length already right, refusing values outside the range and repeated ones leaves
    // only lists that name each dimension exactly once.
    std::vector<bool> seen(r, false);
    for (auto p : perm) {
        if (p < 0 || static_cast<std::size_t>(p) >= r || seen[static_cast<std::size_t>(p)]) return bad(n, "has an invalid permutation");
        seen[static_cast<std::size_t>(p)] = true;
    }
    Shape out(r);
    for (std::size_t i = 0; i < r; ++i) out[i] = x.shape[static_cast<std::size_t>(perm[i])];
    n.outputs = {{x.type, out}};
    if (!make) return nullptr;
    const auto st = strides_of(x.shape);
    // Output coordinate i walks along input dimension perm[i], so it is multiplied by that
    // dimension's stride. For an input of [2, 3] with perm [1, 0], the strides are [3, 1] and the
    // output is [3, 2]; its element (2, 1) comes from 2 * 1 + 1 * 3 = 5. The whole map is 0, 3, 1,
    // 4, 2, 5.
    auto map = make_map(out, [&](const std::vector<std::int64_t>& c) {
        std::int64_t s = 0;
        for (std::size_t i = 0; i < r; ++i) s += c[i] * st[static_cast<std::size_t>(perm[i])];
        return s;
    });
    return std::make_unique<GatherCopyKernel>(n.input_id(0), n.output_ids[0], std::move(map), dtype_size(x.type), 0.0f);
}

Built build_slice(NodeView& n, bool make) {
    if (auto r = need_inputs(n, 3, 5); !r) return std::unexpected(r.error());
    const Value& x = n.input(0);
    const auto r = static_cast<std::int64_t>(x.shape.size());
    auto starts = n.const_ints(1);
    if (!starts) return std::unexpected(starts.error());
    auto ends = n.const_ints(2);
    if (!ends) return std::unexpected(ends.error());
    std::vector<std::int64_t> axes, steps;
    if (n.has_input(3)) {
        auto a = n.const_ints(3);
        if (!a) return std::unexpected(a.error());
        axes = *a;
    } else {
        // Without axes, the starts and ends belong to the leading dimensions in order.
        for (std::size_t i = 0; i < starts->size(); ++i) axes.push_back(static_cast<std::int64_t>(i));
    }
    if (n.has_input(4)) {
        auto s = n.const_ints(4);
        if (!s) return std::unexpected(s.error());
        steps = *s;
    } else {
        steps.assign(starts->size(), 1);
    }
    if (ends->size() != starts->size() || axes.size() != starts->size() || steps.size() != starts->size())
        return bad(n, "has starts, ends, axes and steps of different lengths");
    // Dimensions that no axis names keep start 0, step 1 and their full size, so the map copies
    // them whole.
    std::vector<std::int64_t> first(x.shape.size(), 0), step(x.shape.size(), 1);
    Shape out = x.shape;
    std::vector<bool> seen(x.shape.size(), false);
    for (std::size_t i = 0; i < axes.size(); ++i) {
        std::int64_t a = axes[i];
        if (a < -r || a >= r) return bad(n, "has the axis " + std::to_string(a) + " outside its input");
        if (a < 0) a += r;
        const auto ax = static_cast<std::size_t>(a);
        // A second entry for the same axis would overwrite the first one's start, step and size.
        if (seen[ax]) return bad(n, "names an axis twice");
        seen[ax] = true;
        const std::int64_t dim = x.shape[ax], st = steps[i];
        if (st == 0) return bad(n, "has a step of 0");
        std::int64_t s = (*starts)[i], e = (*ends)[i];
        // A negative start counts from the end: in a dimension of 10, -3 becomes 7. One below -dim
        // is raised to -dim first and so becomes 0.
        if (s < 0) s = s < -dim ? -dim : s, s += dim;
        if (e < 0) e = e < -dim ? -dim : e, e += dim;
        if (st > 0) {
            // Ends past the dimension are cut to it, so a very large end means up to the last
            // element. The size is rounded up: in a dimension of 10, from 2 with step 3, it is (10
            // - 2 + 3 - 1) / 3 = 3, for the elements 2, 5 and 8.
            s = std::clamp<std::int64_t>(s, 0, dim);
            e = std::clamp<std::int64_t>(e, 0, dim);
            out[ax] = e > s ? (e - s + st - 1) / st : 0;
        } else {
            s = std::clamp<std::int64_t>(s, 0, dim - 1);
            e = std::clamp<std::int64_t>(e, -1, dim - 1);
            // The same rounding for walking down, with the end still left out: from 9 to 2 with
            // step -3 gives (9 - 2 + 3 - 1) / 3 = 3, for the elements 9, 6 and 3.
            out[ax] = s > e ? (s - e - st - 1) / (-st) : 0;
        }
        first[ax] = s;
        step[ax] = st;
    }
    n.outputs = {{x.type, out}};
    if (!make) return nullptr;
    const auto strides = strides_of(x.shape);
    // In each dimension, coordinate c stands for input position first + c * step. A step of -1
    // along the last axis makes entries that count down, which GatherCopyKernel can copy as
    // backward runs.
    auto map = make_map(out, [&](const std::vector<std::int64_t>& c) {
        std::int64_t s = 0;
        for (std::size_t i = 0; i < c.size(); ++i) s += (first[i] + c[i] * step[i]) * strides[i];
        return s;
    });
    return std::make_unique<GatherCopyKernel>(n.input_id(0), n.output_ids[0], std::move(map), dtype_size(x.type), 0.0f);
}

Built build_pad(NodeView& n, bool make) {
    if (auto r = need_inputs(n, 2, 3); !r) return std::unexpected(r.error());
    const Value& x = n.input(0);
    auto pads = n.const_ints(1);
    if (!pads) return std::unexpected(pads.error());
    const std::size_t r = x.shape.size();
    // The list holds the amounts before each dimension first and then the amounts after, so
    // dimension i uses entries i and i + r.
    if (pads->size() != 2 * r) return bad(n, "needs " + std::to_string(2 * r) + " pads");
    const std::string mode = n.attr_string("mode").value_or("constant");
    if (mode != "constant" && mode != "reflect" && mode != "edge") return bad(n, "has the unknown mode \"" + mode + "\"");
    float fill = 0.0f;
    // The fill value has to be a constant because it is read here, while building, and handed to
    // the kernel as a plain float.
    if (n.has_input(2)) {
        if (n.input(2).type != DType::kF32 || !n.input(2).constant || n.input(2).count != 1)
            return bad(n, "needs a constant 32-bit float fill value");
        std::memcpy(&fill, n.input(2).constant->data(), 4);
    }
    // GatherCopyKernel writes the fill as a float into four-byte elements and zero bytes into
    // others, so 0 is the one value that comes out right for the other types.
    if (x.type != DType::kF32 && fill != 0.0f) return bad(n, "can fill only floats with a value other than 0");
    Shape out(r);
    for (std::size_t i = 0; i < r; ++i) {
        // A negative pad cuts elements away: a size of 5 with pads -1 and 2 becomes 6. Limiting
        // both amounts before the sum keeps it from overflowing.
        const std::int64_t b = (*pads)[i], e = (*pads)[i + r];
        if (b < -x.shape[i] || e < -x.shape[i] || b > kMaxTensorElements || e > kMaxTensorElements)
            return bad(n, "has pads that do not fit its input");
        out[i] = x.shape[i] + b + e;
        if (out[i] < 0) return bad(n, "has pads that do not fit its input");
        if (mode != "constant" && x.shape[i] == 0 && out[i] > 0) return bad(n, "cannot pad an empty input by " + mode);
        // Reflection does not repeat the border element, so a dimension of 4 has only 3 elements
        // to mirror on either side.
        if (mode == "reflect" && (b >= x.shape[i] || e >= x.shape[i]) && (b > 0 || e > 0))
            return bad(n, "cannot reflect more than its input holds");
    }
    n.outputs = {{x.type, out}};
    if (!make) return nullptr;
    const auto strides = strides_of(x.shape);
    auto map = make_map(out, [&](const std::vector<std::int64_t>& c) -> std::int64_t {
        std::int64_t s = 0;
        for (std::size_t i = 0; i < r; ++i) {
            // k is the coordinate in the input and lies outside 0..d-1 in the padded part. In
            // constant mode one such coordinate is enough to make the whole element fill.
            std::int64_t k = c[i] - (*pads)[i];
            const std::int64_t d = x.shape[i];
            if (k < 0 || k >= d) {
                if (mode == "constant") return -1;
                // Edge repeats the nearest border element; reflect mirrors around it. For a size
                // of 4 with pads of 2 and 2, reflect turns k = -2, -1 into 2, 1 and k = 4, 5 into
                // 2 * 3 - 4 = 2 and 1, so the map is 2, 1, 0, 1, 2, 3, 2, 1.
                if (mode == "edge")
                    k = k < 0 ? 0 : d - 1;
                else
                    k = k < 0 ? -k : 2 * (d - 1) - k;
            }
            s += k * strides[i];
        }
        return s;
    });
    return std::make_unique<GatherCopyKernel>(n.input_id(0), n.output_ids[0], std::move(map), dtype_size(x.type), fill);
}

// Gather with indices known at load becomes an index copy; runtime indices are checked per run.
class GatherKernel : public Kernel {
public:
    // The data is seen as three dimensions: outer (the product before the axis), axis_dim, and
    // inner (the product after it). The indices are seen as one flat list of nidx, whatever their
    // own shape.
    GatherKernel(int data, int idx, int out, std::int64_t outer, std::int64_t axis_dim, std::int64_t inner,
                 std::int64_t nidx, std::size_t elem, bool idx64)
        : data_(data), idx_(idx), out_(out), outer_(outer), axis_dim_(axis_dim), inner_(inner), nidx_(nidx),
          elem_(elem), idx64_(idx64) {}
    Result<void> run(Workspace& ws, State*) const override {
        const auto* d = static_cast<const std::byte*>(ws.ptr(data_));
        auto* o = static_cast<std::byte*>(ws.ptr(out_));
        const std::size_t row = static_cast<std::size_t>(inner_) * elem_;
        // The indices are the outer loop, so each is read and checked once and then used for the
        // outer blocks. If one is refused, the rows of the indices before it have already been
        // written.
        for (std::int64_t k = 0; k < nidx_; ++k) {
            std::int64_t j = idx64_ ? ws.at<std::int64_t>(idx_)[k] : ws.at<std::int32_t>(idx_)[k];
            if (j < -axis_dim_ || j >= axis_dim_)
                return std::unexpected("the index " + std::to_string(j) + " is outside 0.." + std::to_string(axis_dim_ - 1));
            if (j < 0) j += axis_dim_;
            // For data of [2, 3, 4] with the axis 1 and the indices 2, 0, a row is 4 elements.
            // Block a = 1 with k = 0 goes to row 1 * 2 + 0 = 2 of the output and comes from row 1
            // * 3 + 2 = 5 of the data.
            for (std::int64_t a = 0; a < outer_; ++a)
                std::memcpy(o + (static_cast<std::size_t>(a * nidx_ + k)) * row,
                            d + (static_cast<std::size_t>(a * axis_dim_ + j)) * row, row);
        }
        return {};
    }

private:
    int data_, idx_, out_;
    std::int64_t outer_, axis_dim_, inner_, nidx_;
    std::size_t elem_;
    bool idx64_;
};

Built build_gather(NodeView& n, bool make) {
    if (auto r = need_inputs(n, 2, 2); !r) return std::unexpected(r.error());
    const Value& x = n.input(0);
    const Value& idx = n.input(1);
    if (idx.type != DType::kI64 && idx.type != DType::kI32) return bad(n, "needs integer indices");
    const auto r = static_cast<std::int64_t>(x.shape.size());
    std::int64_t axis = n.attr_int("axis").value_or(0);
    if (axis < -r || axis >= r) return bad(n, "has the axis " + std::to_string(axis) + " outside its input");
    if (axis < 0) axis += r;
    const auto ax = static_cast<std::size_t>(axis);
    // The shape of the indices takes the place of the axis: data of [5, 6, 7] with the axis 1 and
    // indices of [2, 3] gives [5, 2, 3, 7]. Indices without dimensions make the axis disappear.
    Shape out(x.shape.begin(), x.shape.begin() + axis);
    out.insert(out.end(), idx.shape.begin(), idx.shape.end());
    out.insert(out.end(), x.shape.begin() + axis + 1, x.shape.end());
    n.outputs = {{x.type, out}};
    if (!make) return nullptr;
    std::int64_t outer = 1, inner = 1;
    for (std::size_t i = 0; i < ax; ++i) outer *= x.shape[i];
    for (std::size_t i = ax + 1; i < x.shape.size(); ++i) inner *= x.shape[i];
    if (idx.constant) {
        auto values = n.const_ints(1);
        if (!values) return std::unexpected(values.error());
        // Checked here, once, because GatherCopyKernel does not check its map. This happens only
        // when the kernel is made, not on the call that just sets the shape.
        for (auto j : *values)
            if (j < -x.shape[ax] || j >= x.shape[ax]) return bad(n, "has the index " + std::to_string(j) + " outside its input");
        // Constant indices make a fixed table from output to input element (so that rows of indices
        // that run on are copied whole).
        std::vector<std::int64_t> map;
        map.reserve(static_cast<std::size_t>(outer * idx.count * inner));
        for (std::int64_t a = 0; a < outer; ++a)
            for (std::int64_t j : *values) {
                if (j < 0) j += x.shape[ax];
                // One index gives inner neighbouring elements. For data of [2, 3, 4] with the axis
                // 1, the index -1 becomes 2, and in block a = 1 it gives (1 * 3 + 2) * 4 = 20 up
                // to 23.
                for (std::int64_t i = 0; i < inner; ++i) map.push_back((a * x.shape[ax] + j) * inner + i);
            }
        return std::make_unique<GatherCopyKernel>(n.input_id(0), n.output_ids[0], std::move(map), dtype_size(x.type), 0.0f);
    }
    return std::make_unique<GatherKernel>(n.input_id(0), n.input_id(1), n.output_ids[0], outer, x.shape[ax], inner,
                                          idx.count, dtype_size(x.type), idx.type == DType::kI64);
}

Built build_split(NodeView& n, bool make) {
    if (auto r = need_inputs(n, 1, 2); !r) return std::unexpected(r.error());
    const Value& x = n.input(0);
    const auto r = static_cast<std::int64_t>(x.shape.size());
    std::int64_t axis = n.attr_int("axis").value_or(0);
    if (axis < -r || axis >= r) return bad(n, "has the axis " + std::to_string(axis) + " outside its input");
    if (axis < 0) axis += r;
    const auto ax = static_cast<std::size_t>(axis);
    // The number of parts comes from the node's outputs; sizes that are given must match it, and
    // without sizes the axis must divide by it evenly.
    const std::size_t parts = n.output_count();
    if (parts == 0) return bad(n, "has no outputs");
    std::vector<std::int64_t> sizes;
    if (n.has_input(1)) {
        auto s = n.const_ints(1);
        if (!s) return std::unexpected(s.error());
        sizes = *s;
    } else if (auto s = n.attr_ints("split")) {
        sizes = *s;
    } else {
        if (x.shape[ax] % static_cast<std::int64_t>(parts) != 0) return bad(n, "cannot split its axis evenly");
        sizes.assign(parts, x.shape[ax] / static_cast<std::int64_t>(parts));
    }
    if (sizes.size() != parts) return bad(n, "has split sizes for another number of outputs");
    std::int64_t sum = 0;
    // Each size is held within the axis and their sum must equal it, so the parts cover the axis
    // without gaps or overlaps. A size of 0 is allowed and makes an empty output.
    for (auto s : sizes) {
        if (s < 0 || s > x.shape[ax]) return bad(n, "has a negative split");
        sum += s;
    }
    if (sum != x.shape[ax]) return bad(n, "has split sizes that do not add up to its axis");
    n.outputs.clear();
    for (auto s : sizes) {
        Shape o = x.shape;
        o[ax] = s;
        n.outputs.push_back({x.type, o});
    }
    if (!make) return nullptr;
    // One kernel that runs one index copy per output.
    struct SplitKernel : Kernel {
        // Owns the copy for each output, in the order of the outputs. They are passed a null
        // state, which GatherCopyKernel does not look at. The first error ends the run.
        std::vector<std::unique_ptr<Kernel>> parts;
        Result<void> run(Workspace& ws, State*) const override {
            for (const auto& p : parts)
                if (auto r = p->run(ws, nullptr); !r) return r;
            return {};
        }
    };
    auto k = std::make_unique<SplitKernel>();
    const auto strides = strides_of(x.shape);
    // Where the current part begins along the axis: sizes of 2, 3 and 1 start at 0, 2 and 5. The
    // lambda below reads it by reference, so it may move on only after make_map has returned.
    std::int64_t at = 0;
    for (std::size_t p = 0; p < parts; ++p) {
        auto map = make_map(n.outputs[p].second, [&](const std::vector<std::int64_t>& c) {
            std::int64_t s = 0;
            for (std::size_t i = 0; i < c.size(); ++i) s += (c[i] + (i == ax ? at : 0)) * strides[i];
            return s;
        });
        k->parts.push_back(std::make_unique<GatherCopyKernel>(n.input_id(0), n.output_ids[p], std::move(map),
                                                              dtype_size(x.type), 0.0f));
        at += sizes[p];
    }
    return k;
}

class GlobalAveragePoolKernel : public Kernel {
public:
    // Each row is one channel of one batch item, and its cols values lie next to each other, so
    // one pass over the input is enough.
    GlobalAveragePoolKernel(int in, int out, std::int64_t rows, std::int64_t cols) : in_(in), out_(out), rows_(rows), cols_(cols) {}
    Result<void> run(Workspace& ws, State*) const override {
        const float* a = ws.at<float>(in_);
        float* o = ws.at<float>(out_);
        for (std::int64_t r = 0; r < rows_; ++r) {
            float s = 0.0f;
            for (std::int64_t c = 0; c < cols_; ++c) s += a[r * cols_ + c];
            // With no values to average the result is 0, which avoids dividing 0 by 0.
            o[r] = cols_ ? s / static_cast<float>(cols_) : 0.0f;
        }
        return {};
    }

private:
    int in_, out_;
    std::int64_t rows_, cols_;
};

Built build_global_average_pool(NodeView& n, bool make) {
    if (auto r = need_inputs(n, 1, 1); !r) return std::unexpected(r.error());
    if (auto r = need_f32(n, 0); !r) return std::unexpected(r.error());
    const Shape& s = n.input(0).shape;
    // The first two dimensions are kept and the rest are averaged away, so at least one must
    // follow them.
    if (s.size() < 3) return bad(n, "needs an input of at least 3 dimensions");
    Shape out = s;
    std::int64_t cols = 1;
    // The averaged dimensions stay in the shape with size 1. An input of [1, 8, 4, 10] gives cols
    // = 40, 1 * 8 = 8 rows and the output [1, 8, 1, 1].
    for (std::size_t i = 2; i < s.size(); ++i) cols *= s[i], out[i] = 1;
    n.outputs = {{DType::kF32, out}};
    if (!make) return nullptr;
    return std::make_unique<GlobalAveragePoolKernel>(n.input_id(0), n.output_ids[0], s[0] * s[1], cols);
}

}  // namespace

// Returns null for an operator that is not in the table, so the caller has to test the pointer
// before calling it. Names must match exactly, including case. The table is filled on the first
// call and only read after that; a new operator needs its builder above and an entry here.
KernelBuilder find_builder(const std::string& op) {
    static const std::unordered_map<std::string, KernelBuilder> table = {
        {"Add", &build_binary<BinOp::kAdd>},
        {"Sub", &build_binary<BinOp::kSub>},
        {"Mul", &build_binary<BinOp::kMul>},
        {"Pow", &build_binary<BinOp::kPow>},
        {"Sqrt", &build_unary<SqrtF>},
        {"Log", &build_unary<LogF>},
        {"Sigmoid", &build_unary<SigmoidF>},
        {"Clip", &build_clip},
        {"QuantizeLinear", &build_quantize},
        {"DequantizeLinear", &build_dequantize},
        {"Reshape", &build_reshape},
        {"Squeeze", &build_squeeze},
        {"Transpose", &build_transpose},
        {"Slice", &build_slice},
        {"Pad", &build_pad},
        {"Gather", &build_gather},
        {"Split", &build_split},
        {"GlobalAveragePool", &build_global_average_pool},
    };
    auto it = table.find(op);
    return it == table.end() ? nullptr : it->second;
}

}  // namespace mivo::engine
