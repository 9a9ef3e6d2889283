// Conv and MatMul on oneDNN: the primitives are made once at load (with run-time CPU dispatch inside
// oneDNN), the weights are reordered once into the layout the primitive prefers, and each session
// binds its own memory objects to its buffers.
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "capture/scan/engine/plan.hpp"

namespace mivo::engine {
namespace {

using Built = Result<std::unique_ptr<Kernel>>;
using tag = dnnl::memory::format_tag;
using dt = dnnl::memory::data_type;

std::unexpected<std::string> bad(const NodeView& n, const std::string& what) { return std::unexpected(n.label() + " " + what); }

// One engine serves the whole process, made on first use. Memory objects and primitives that work
// together must belong to the same engine, so everything here takes it from this function.
dnnl::engine& cpu() {
    static dnnl::engine e(dnnl::engine::kind::cpu, 0);
    return e;
}

dnnl::memory::dims dims_of(const Shape& s) { return dnnl::memory::dims(s.begin(), s.end()); }

// Row-major order without blocking, one letter for each dimension. build_matmul refuses more than
// 6 dimensions before it asks, so it does not get the undefined tag.
tag plain_tag(std::size_t rank) {
    switch (rank) {
        case 1: return tag::a;
        case 2: return tag::ab;
        case 3: return tag::abc;
        case 4: return tag::abcd;
        case 5: return tag::abcde;
        case 6: return tag::abcdef;
        default: return tag::undef;
    }
}

// A primitive with its arguments: values read from/written to the workspace are bound per session.
class DnnlKernel : public Kernel {
public:
    // The key is a DNNL_ARG_ number. For a workspace value, md describes the buffer it is bound
    // to; a fixed memory brings its own description and md is not consulted.
    struct Arg {
        int key;
        int value;  // workspace value, or -1 for a fixed memory (weights, bias)
        dnnl::memory::desc md;
        dnnl::memory fixed;
    };
    // Everything a run changes lives here and not in the kernel, which is shared by the sessions
    // and stays const.
    struct DnnlState : State {
        dnnl::stream stream;
        std::unordered_map<int, dnnl::memory> args;
        dnnl::memory scratch;
    };

    DnnlKernel(dnnl::primitive prim, dnnl::memory::desc scratch_md, std::vector<Arg> args)
        : prim_(std::move(prim)), scratch_md_(std::move(scratch_md)), args_(std::move(args)) {}

    // Binds each argument once. The memory objects keep raw pointers into the workspace, so the
    // state is of use only while that workspace lives. Copying a fixed memory copies a handle, so
    // all sessions read the same weights.
    std::unique_ptr<State> make_state(Workspace& ws) const override {
        auto s = std::make_unique<DnnlState>();
        s->stream = dnnl::stream(cpu());
        for (const auto& a : args_) {
            if (a.value < 0)
                s->args.emplace(a.key, a.fixed);
            else
                s->args.emplace(a.key, dnnl::memory(a.md, cpu(), ws.ptr(a.value)));
        }
        // The primitive was made in user-scratchpad mode and so expects its working buffer among
        // the arguments of each execution.
        s->scratch = dnnl::memory(scratch_md_, cpu());
        s->args.emplace(DNNL_ARG_SCRATCHPAD, s->scratch);
        return s;
    }
    // The cast relies on the caller passing the state that this same kernel's make_state made.
    // oneDNN reports failure by throwing, the engine by a Result, so the exception is turned into
    // text here.
    Result<void> run(Workspace&, State* state) const override {
        auto* s = static_cast<DnnlState*>(state);
        try {
            prim_.execute(s->stream, s->args);
            // Execution may return before the work is done; the next step reads this output, so it
            // has to be complete first.
            s->stream.wait();
        } catch (const dnnl::error& e) {
            return std::unexpected(std::string("oneDNN: ") + e.what());
        }
        return {};
    }

private:
    dnnl::primitive prim_;
    dnnl::memory::desc scratch_md_;
    std::vector<Arg> args_;
};

// In this mode the caller hands in the working buffer at each execution, so one primitive can
// serve several sessions, each with a buffer of its own.
dnnl::primitive_attr user_scratchpad() {
    dnnl::primitive_attr attr;
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    return attr;
}

// Copies constant data into a memory of `want`, reordering from the plain layout `from`.
dnnl::memory fixed_memory(const dnnl::memory::desc& from, const dnnl::memory::desc& want, const void* data) {
    dnnl::memory src(from, cpu());
    // Reads exactly as many bytes as the plain layout takes, so the constant must hold the full
    // tensor that `from` describes.
    std::memcpy(src.get_data_handle(), data, from.get_size());
    if (from == want) return src;
    dnnl::memory dst(want, cpu());
    dnnl::stream s(cpu());
    dnnl::reorder(src, dst).execute(s, src, dst);
    // The reorder must have finished before src is released on return.
    s.wait();
    return dst;
}

// A convolution with, where needed, a reorder of its input into the layout it runs on and of its
// output into the plain layout. The reorders' buffers belong to the session and are made once.
class ConvKernel : public Kernel {
public:
    // The data passes through the layouts in the order in_md, src_md, dst_md, out_md: as it lies
    // in the workspace, as the convolution reads it, as the convolution writes it, and as it is
    // left in the workspace. Without a reorder the two neighbours on that side are the same
    // layout.
    struct Parts {
        dnnl::primitive conv;
        dnnl::memory::desc scratch_md;
        int in = -1, out = -1;
        dnnl::memory::desc in_md, src_md, dst_md, out_md;
        std::optional<dnnl::reorder> src_reorder, dst_reorder;
        dnnl::memory weights, bias;  // bias empty when the node has none
    };
    // in and out wrap workspace buffers. src and dst are buffers of the session's own where a
    // reorder is needed, and otherwise second handles to in and out.
    struct ConvState : State {
        dnnl::stream stream;
        dnnl::memory in, src, dst, out, scratch;
        std::unordered_map<int, dnnl::memory> args;
    };

    explicit ConvKernel(Parts p) : p_(std::move(p)) {}

    std::unique_ptr<State> make_state(Workspace& ws) const override {
        auto s = std::make_unique<ConvState>();
        s->stream = dnnl::stream(cpu());
        s->in = dnnl::memory(p_.in_md, cpu(), ws.ptr(p_.in));
        // Without a reorder this copies the handle, not the data, so the convolution reads
        // straight from the workspace. The same holds for dst and out below.
        s->src = p_.src_reorder ? dnnl::memory(p_.src_md, cpu()) : s->in;
        s->out = dnnl::memory(p_.out_md, cpu(), ws.ptr(p_.out));
        s->dst = p_.dst_reorder ? dnnl::memory(p_.dst_md, cpu()) : s->out;
        s->scratch = dnnl::memory(p_.scratch_md, cpu());
        s->args = {{DNNL_ARG_SRC, s->src}, {DNNL_ARG_WEIGHTS, p_.weights}, {DNNL_ARG_DST, s->dst},
                   {DNNL_ARG_SCRATCHPAD, s->scratch}};
        // A convolution described without a bias takes no such argument.
        if (p_.bias) s->args.emplace(DNNL_ARG_BIAS, p_.bias);
        return s;
    }
    Result<void> run(Workspace&, State* state) const override {
        auto* s = static_cast<ConvState*>(state);
        try {
            // The stream runs its work in the order given, so the reorders and the convolution
            // follow one another and a single wait at the end covers all three.
            if (p_.src_reorder) p_.src_reorder->execute(s->stream, s->in, s->src);
            p_.conv.execute(s->stream, s->args);
            if (p_.dst_reorder) p_.dst_reorder->execute(s->stream, s->dst, s->out);
            s->stream.wait();
        } catch (const dnnl::error& e) {
            return std::unexpected(std::string("oneDNN: ") + e.what());
        }
        return {};
    }

private:
    Parts p_;
};

// Model::load calls this twice for a node. With make false it only checks the node and declares
// the output's type and shape; with make true it also builds the kernel, using what load has set
// on the view in between: the fused Clip, whether a native output is allowed, and the output's id.
Built build_conv(NodeView& n, bool make) {
    if (n.input_count() < 2 || n.input_count() > 3 || !n.has_input(0) || !n.has_input(1))
        return bad(n, "needs an input and weights");
    const Value& x = n.input(0);
    const Value& w = n.input(1);
    if (x.type != DType::kF32 || w.type != DType::kF32) return bad(n, "needs 32-bit floats");
    if (x.shape.size() != 3 && x.shape.size() != 4) return bad(n, "needs an input of 3 or 4 dimensions");
    if (w.shape.size() != x.shape.size()) return bad(n, "has weights of another rank than its input");
    const std::size_t sp = x.shape.size() - 2;  // spatial dimensions: 1 or 2
    const std::int64_t group = n.attr_int("group").value_or(1);
    const std::int64_t c = x.shape[1], m = w.shape[0];
    // Weights are shaped [outputs, inputs / group, kernel...]. For example 32 input channels in 32
    // groups fit weights [64,1,3]: both 32 and 64 divide by 32, and 32 / 32 is 1.
    if (group < 1 || c % group != 0 || m % group != 0 || w.shape[1] != c / group)
        return bad(n, "has weights " + shape_text(w.shape) + " that do not fit an input " + shape_text(x.shape) +
                          " in " + std::to_string(group) + " groups");
    std::vector<std::int64_t> kernel(w.shape.begin() + 2, w.shape.end());
    // The kernel's size is taken from the weights; the attribute may be left out, but may not
    // contradict them.
    if (auto ks = n.attr_ints("kernel_shape"); ks && *ks != kernel) return bad(n, "has a kernel shape unlike its weights");
    // Missing attributes mean stride 1, dilation 1 and no padding. The pads list holds the starts
    // of all spatial dimensions first and then all the ends, so the end of dimension i is at i +
    // sp.
    auto strides = n.attr_ints("strides").value_or(std::vector<std::int64_t>(sp, 1));
    auto dil = n.attr_ints("dilations").value_or(std::vector<std::int64_t>(sp, 1));
    auto pads = n.attr_ints("pads").value_or(std::vector<std::int64_t>(2 * sp, 0));
    if (strides.size() != sp || dil.size() != sp || pads.size() != 2 * sp) return bad(n, "has attributes of the wrong length");
    for (std::size_t i = 0; i < sp; ++i)
        if (strides[i] < 1 || dil[i] < 1 || pads[i] < 0 || pads[i + sp] < 0 || kernel[i] < 1 || strides[i] > 4096 ||
            dil[i] > 4096 || pads[i] > 4096 || pads[i + sp] > 4096)
            return bad(n, "has an invalid stride, dilation, pad or kernel");
    const std::string auto_pad = n.attr_string("auto_pad").value_or("NOTSET");
    Shape out = {x.shape[0], m};
    for (std::size_t i = 0; i < sp; ++i) {
        // The stretch a dilated kernel covers: 3 points at dilation 2 span (3 - 1) * 2 + 1 = 5.
        const std::int64_t in = x.shape[2 + i], k = (kernel[i] - 1) * dil[i] + 1;
        if (auto_pad == "SAME_UPPER" || auto_pad == "SAME_LOWER") {
            // SAME makes the output the input divided by the stride, rounded up, and derives the
            // padding from that. Input 10, stride 2 and span 5 give o = 5 and total = 4 * 2 + 5 -
            // 10 = 3, split into 1 and 2; SAME_UPPER puts the 2 at the end, SAME_LOWER at the
            // start. Any pads attribute is overwritten.
            const std::int64_t o = (in + strides[i] - 1) / strides[i];
            const std::int64_t total = std::max<std::int64_t>(0, (o - 1) * strides[i] + k - in);
            const std::int64_t small = total / 2, large = total - small;
            pads[i] = auto_pad == "SAME_UPPER" ? small : large;
            pads[i + sp] = auto_pad == "SAME_UPPER" ? large : small;
        } else if (auto_pad == "VALID") {
            pads[i] = pads[i + sp] = 0;
        } else if (auto_pad != "NOTSET") {
            return bad(n, "has the unknown auto_pad \"" + auto_pad + "\"");
        }
        // The room the kernel has to move in. Input 100, kernel 3, pads 1 and 1, stride 2: span is
        // 99, and 99 / 2 + 1 = 50 positions. A span of 0 is still one position.
        const std::int64_t span = in + pads[i] + pads[i + sp] - k;
        if (span < 0) return bad(n, "has a kernel larger than its padded input");
        out.push_back(span / strides[i] + 1);
    }
    if (n.has_input(2)) {
        const Value& b = n.input(2);
        if (b.type != DType::kF32 || b.count != m || !b.constant) return bad(n, "needs a constant bias of " + std::to_string(m) + " floats");
    }
    n.outputs = {{DType::kF32, out}};
    // The declaring call ends here with an empty kernel, which is a success. The weights have to
    // be constant only for the call that builds, since they are reordered once at that point.
    if (!make) return nullptr;
    if (!w.constant) return bad(n, "needs constant weights");

    // 1-D convolutions run as 2-D ones of height 1.
    auto as2d = [&](Shape s) {
        // Puts the height after batch and channels: [1,80,100] becomes [1,80,1,100]. Shapes with
        // two spatial dimensions pass unchanged.
        if (sp == 1) s.insert(s.begin() + 2, 1);
        return s;
    };
    // pad_one is the value for the added height dimension, not a padding; stride and dilation both
    // use 1 there.
    auto two = [&](const std::vector<std::int64_t>& v, std::int64_t pad_one) {
        return sp == 1 ? dnnl::memory::dims{pad_one, v[0]} : dnnl::memory::dims{v[0], v[1]};
    };
    const dnnl::memory::dims sdims = dims_of(as2d(x.shape)), ddims = dims_of(as2d(out));
    dnnl::memory::dims wdims;
    tag wtag;
    // oneDNN takes the groups as a leading dimension of their own. Weights [64,1,3] in 32 groups
    // become {32, 2, 1, 1, 3}: the same 64 * 3 floats in the same order, so the model's bytes can
    // be read as they are.
    if (group == 1) {
        wdims = dims_of(as2d(w.shape));
        wtag = tag::oihw;
    } else {
        Shape w2 = as2d(w.shape);
        wdims = {group, m / group, w2[1], w2[2], w2[3]};
        wtag = tag::goihw;
    }
    const dnnl::memory::dims st = two(strides, 1);
    dnnl::memory::dims di = two(dil, 1);
    // oneDNN counts the points skipped between kernel elements, ONNX the distance between them, so
    // an undilated kernel is 0 here and 1 there.
    for (auto& d : di) d -= 1;
    // The pads are split into the starts of both dimensions and the ends of both. A 1-D node has
    // only left and right, and the added height gets none.
    const dnnl::memory::dims pl = sp == 1 ? dnnl::memory::dims{0, pads[0]} : dnnl::memory::dims{pads[0], pads[1]};
    const dnnl::memory::dims pr = sp == 1 ? dnnl::memory::dims{0, pads[1]} : dnnl::memory::dims{pads[2], pads[3]};
    try {
        const dnnl::memory::desc plain_src(sdims, dt::f32, tag::nchw), plain_dst(ddims, dt::f32, tag::nchw);
        // The any tag leaves the layout to oneDNN; the choice is read back from the primitive
        // descriptor below.
        const dnnl::memory::desc any_src(sdims, dt::f32, tag::any), any_dst(ddims, dt::f32, tag::any);
        dnnl::memory::desc w_any(wdims, dt::f32, tag::any), w_plain(wdims, dt::f32, wtag);
        dnnl::memory::desc b_md({m}, dt::f32, tag::x);
        auto attr = user_scratchpad();
        // The Clip that load fused into this node runs as part of the convolution, on its way to
        // the output, with the pair as lower and upper bound.
        if (n.fused_clip) {
            dnnl::post_ops po;
            po.append_eltwise(1.0f, dnnl::algorithm::eltwise_clip, n.fused_clip->first, n.fused_clip->second);
            attr.set_post_ops(po);
        }
        auto describe = [&](const dnnl::memory::desc& src_md) {
            if (n.has_input(2))
                return dnnl::convolution_forward::primitive_desc(
                    dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                    src_md, w_any, b_md, any_dst, st, di, pl, pr),
                    attr, cpu());
            return dnnl::convolution_forward::primitive_desc(
                dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct,
                                                src_md, w_any, any_dst, st, di, pl, pr),
                attr, cpu());
        };
        // The input comes either plain or in the layout the convolution before chose. oneDNN picks the
        // layouts it runs fastest on; where its choice for the input differs from what the input is,
        // the input is reordered first, and where the output must be plain (read by one of our own
        // operators or given out) and oneDNN chose otherwise, the output is reordered after.
        const dnnl::memory::desc in_md =
            x.layout ? *static_cast<const dnnl::memory::desc*>(x.layout.get()) : plain_src;
        dnnl::convolution_forward::primitive_desc pd;
        bool have = false;
        if (x.layout) {
            try {
                pd = describe(in_md);
                // a reference kernel is far slower than a reorder into the layout oneDNN prefers
                have = std::string(pd.impl_info_str()).rfind("ref", 0) != 0;
            } catch (const dnnl::error&) {
            }
        }
        // Reached with a plain input, and also when the convolution could not be described on the
        // given layout or would run on a reference kernel there. Failing in the try above is
        // therefore no error: oneDNN then picks the input's layout and a reorder bridges the
        // difference.
        if (!have) pd = describe(any_src);
        const dnnl::memory::desc src_md = pd.src_desc(), dst_md = pd.dst_desc();
        std::optional<dnnl::reorder> src_reorder, dst_reorder;
        if (src_md != in_md) src_reorder = dnnl::reorder(dnnl::reorder::primitive_desc(cpu(), in_md, cpu(), src_md));
        if (!n.native_output && dst_md != plain_dst)
            dst_reorder = dnnl::reorder(dnnl::reorder::primitive_desc(cpu(), dst_md, cpu(), plain_dst));
        // load copies this onto the output value, where the next build_conv finds it as x.layout.
        // The size goes along because a blocked layout may be padded to more bytes than the
        // elements need. A plain output leaves both unset.
        if (n.native_output && dst_md != plain_dst) {
            n.output_layout = std::make_shared<const dnnl::memory::desc>(dst_md);
            n.output_layout_bytes = dst_md.get_size();
        }
        ConvKernel::Parts parts;
        parts.conv = dnnl::convolution_forward(pd);
        parts.scratch_md = pd.scratchpad_desc();
        parts.in = n.input_id(0);
        parts.out = n.output_ids[0];
        parts.in_md = in_md;
        parts.src_md = src_md;
        parts.dst_md = dst_md;
        // Without a reorder the workspace holds what the convolution wrote, which is either plain
        // already or the native layout just announced.
        parts.out_md = dst_reorder ? plain_dst : dst_md;
        parts.src_reorder = std::move(src_reorder);
        parts.dst_reorder = std::move(dst_reorder);
        // Done once per load, not per run: the weights are turned into the layout the chosen
        // primitive asks for.
        parts.weights = fixed_memory(w_plain, pd.weights_desc(), w.constant->data());
        if (n.has_input(2)) parts.bias = fixed_memory(b_md, b_md, n.input(2).constant->data());
        return std::make_unique<ConvKernel>(std::move(parts));
    } catch (const dnnl::error& e) {
        return bad(n, std::string("could not be set up on oneDNN: ") + e.what());
    }
}

// Works in the same two calls as build_conv. `as` and `bs` are the inputs brought to equal rank
// for oneDNN, `full` is the result at that rank, and `out` is the shape the rest of the graph
// sees.
Built build_matmul(NodeView& n, bool make) {
    if (n.input_count() != 2 || !n.has_input(0) || !n.has_input(1)) return bad(n, "needs two inputs");
    const Value& a = n.input(0);
    const Value& b = n.input(1);
    if (a.type != DType::kF32 || b.type != DType::kF32) return bad(n, "needs 32-bit floats");
    if (a.shape.empty() || b.shape.empty()) return bad(n, "cannot multiply scalars");
    // numpy rules: a 1-D first input gains a leading 1, a 1-D second input a trailing 1; both are
    // dropped from the result.
    Shape as = a.shape, bs = b.shape;
    // Remembers which side gained a dimension, so that it can be dropped again: [4] by [4,5] runs
    // as [1,4] by [4,5], gives [1,5], and is declared as [5].
    const bool a1 = as.size() == 1, b1 = bs.size() == 1;
    if (a1) as.insert(as.begin(), 1);
    if (b1) bs.push_back(1);
    if (as.back() != bs[bs.size() - 2])
        return bad(n, "cannot multiply " + shape_text(a.shape) + " by " + shape_text(b.shape));
    // The shorter shape is filled with leading ones: [3,4] by [2,4,5] runs as [1,3,4] by [2,4,5]
    // and gives [2,3,5].
    const std::size_t r = std::max(as.size(), bs.size());
    if (r > 6) return bad(n, "has more than 6 dimensions");
    while (as.size() < r) as.insert(as.begin(), 1);
    while (bs.size() < r) bs.insert(bs.begin(), 1);
    Shape full(r);
    // Covers only the batch dimensions. Writing i + 2 < r instead of i < r - 2 keeps the unsigned
    // arithmetic from going below zero.
    for (std::size_t i = 0; i + 2 < r; ++i) {
        if (as[i] != bs[i] && as[i] != 1 && bs[i] != 1)
            return bad(n, "cannot broadcast " + shape_text(a.shape) + " with " + shape_text(b.shape));
        // Where one side is 1 the other side's size counts, and the single matrix is used for each
        // of them.
        full[i] = as[i] == 1 ? bs[i] : as[i];
    }
    full[r - 2] = as[r - 2];
    full[r - 1] = bs[r - 1];
    // Only ones are left out, so `out` and `full` hold the same elements and the buffer fits both.
    Shape out(full.begin(), full.end() - 2);
    if (!a1) out.push_back(full[r - 2]);
    if (!b1) out.push_back(full[r - 1]);
    n.outputs = {{DType::kF32, out}};
    if (!make) return nullptr;
    for (auto d : full)
        if (d == 0) return bad(n, "has an empty dimension");
    // The inputs need their own check, since the dimension multiplied away does not show in the
    // result: [2,0] by [0,3] gives [2,3].
    for (auto d : as)
        if (d == 0) return bad(n, "has an empty dimension");
    for (auto d : bs)
        if (d == 0) return bad(n, "has an empty dimension");
    try {
        dnnl::memory::desc a_md(dims_of(as), dt::f32, plain_tag(r)), c_md(dims_of(full), dt::f32, plain_tag(r));
        dnnl::memory::desc b_plain(dims_of(bs), dt::f32, plain_tag(r));
        // A constant second input can be reordered once into whatever oneDNN prefers. One computed
        // at run time has to be read where it lies, in the plain layout.
        const dnnl::memory::desc b_want = b.constant ? dnnl::memory::desc(dims_of(bs), dt::f32, tag::any) : b_plain;
        dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(a_md, b_want, c_md), user_scratchpad(), cpu());
        std::vector<DnnlKernel::Arg> args;
        // Native layouts are kept only for values that convolutions alone read, so the inputs of a
        // MatMul arrive plain.
        args.push_back({DNNL_ARG_SRC, n.input_id(0), a_md, {}});
        if (b.constant)
            args.push_back({DNNL_ARG_WEIGHTS, -1, pd.weights_desc(), fixed_memory(b_plain, pd.weights_desc(), b.constant->data())});
        else
            args.push_back({DNNL_ARG_WEIGHTS, n.input_id(1), b_plain, {}});
        args.push_back({DNNL_ARG_DST, n.output_ids[0], c_md, {}});
        return std::make_unique<DnnlKernel>(dnnl::matmul(pd), pd.scratchpad_desc(), std::move(args));
    } catch (const dnnl::error& e) {
        return bad(n, std::string("could not be set up on oneDNN: ") + e.what());
    }
}

}  // namespace

// The layout is handed out as an untyped pointer, which build_conv casts back to a oneDNN
// descriptor. The shape must have three dimensions. For [1,80,100] the bytes lie as those of a
// plain [1,100,80] tensor, which is why load can use it in place of a Transpose.
std::shared_ptr<const void> channels_last_layout(const Shape& shape) {
    // As build_conv sees a 1-D input: [N, C, 1, W], here with the channels innermost.
    return std::make_shared<const dnnl::memory::desc>(dnnl::memory::dims{shape[0], shape[1], 1, shape[2]}, dt::f32, tag::acdb);
}

// Null means that oneDNN does not run the operator: load then looks for one of the engine's own
// builders, and runs_on_onednn answers no.
KernelBuilder find_dnnl_builder(const std::string& op) {
    if (op == "Conv") return &build_conv;
    if (op == "MatMul") return &build_matmul;
    return nullptr;
}

}  // namespace mivo::engine
