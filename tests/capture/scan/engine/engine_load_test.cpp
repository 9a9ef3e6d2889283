// Models the engine must refuse with a sentence, and what it must still run.
#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <cmath>
#include <functional>

#include "capture/scan/engine/engine.hpp"

namespace mivo::engine {
namespace {

// y = Sigmoid(Add(x, c)) over x[4], built here so each case can change one thing.
onnx::ModelProto base_model() {
    // The refusal cases change this model by position: node 0 is the Add that makes "s", node 1 is
    // the Sigmoid that makes "y", and initializer 0 is "c". Reordering or adding parts here shifts
    // what those cases hit.
    onnx::ModelProto m;
    m.set_ir_version(7);
    auto* os = m.add_opset_import();
    os->set_domain("");
    os->set_version(13);
    auto* g = m.mutable_graph();
    g->set_name("g");
    // The input gets a name and an element type but no shape. The shape comes from the second
    // argument of Model::load, which is how one case can offer [5] to the same model.
    auto* in = g->add_input();
    in->set_name("x");
    in->mutable_type()->mutable_tensor_type()->set_elem_type(onnx::TensorProto::FLOAT);
    auto* c = g->add_initializer();
    c->set_name("c");
    c->set_data_type(onnx::TensorProto::FLOAT);
    c->add_dims(4);
    for (float v : {1.0f, -1.0f, 0.5f, 0.0f}) c->add_float_data(v);
    auto* add = g->add_node();
    add->set_op_type("Add");
    add->add_input("x");
    add->add_input("c");
    add->add_output("s");
    auto* sig = g->add_node();
    sig->set_op_type("Sigmoid");
    sig->add_input("s");
    sig->add_output("y");
    g->add_output()->set_name("y");
    return m;
}

// Serializing sends the model through the engine's own parsing of file bytes, instead of handing
// over the objects built here.
std::vector<std::uint8_t> bytes_of(const onnx::ModelProto& m) {
    std::string s = m.SerializeAsString();
    return {s.begin(), s.end()};
}

TEST(EngineLoad, TheBaseModelRuns) {
    auto model = Model::load(bytes_of(base_model()), {4});
    ASSERT_TRUE(model) << model.error();
    auto s = (*model)->new_session();
    ASSERT_TRUE(s);
    // With c added, the sums are 1, 0, 0 and 100. They give Sigmoid a general value, its midpoint
    // 0.5 and its saturated end, where the result must be 1.
    const float x[4] = {0.0f, 1.0f, -0.5f, 100.0f};
    auto out = s->run(x);
    ASSERT_TRUE(out) << out.error();
    auto v = f32_values((*out)[0]);
    ASSERT_TRUE(v);
    EXPECT_NEAR((*v)[0], 1.0 / (1.0 + std::exp(-1.0)), 1e-6);
    EXPECT_NEAR((*v)[1], 0.5, 1e-6);
    EXPECT_NEAR((*v)[3], 1.0, 1e-6);
    // A wrong input size is the run's failure, not a crash.
    const float three[3] = {};
    // The short input goes to the session that has just run successfully, so the size is checked
    // on each run and not only when the session is made.
    auto bad = s->run(three);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "the input holds 3 values, not 4");
}

TEST(EngineLoad, RefusesBrokenModelsWithASentence) {
    // One refusal: change edits a fresh base model, shape is the input shape given to the load,
    // and error is the whole message expected. name only labels a failed check.
    struct Case {
        const char* name;
        std::function<void(onnx::ModelProto&)> change;
        std::vector<std::int64_t> shape;
        std::string error;
    };
    // Messages are compared in full, so rewording one in the engine means changing it here too.
    // The nodes have no names of their own, and the messages identify them by their output: the
    // Add is "s", the Sigmoid is "y". The 11 in the element type message is the number ONNX gives
    // DOUBLE.
    const Case cases[] = {
        {"unknown operator", [](onnx::ModelProto& m) { m.mutable_graph()->mutable_node(1)->set_op_type("Softmax"); }, {4},
         "the operator Softmax is not supported"},
        {"other domain", [](onnx::ModelProto& m) { m.mutable_graph()->mutable_node(1)->set_domain("ai.onnx.ml"); }, {4},
         "the operator ai.onnx.ml.Sigmoid is not supported"},
        {"input shape that does not broadcast", [](onnx::ModelProto&) {}, {5}, "Add node \"s\" cannot broadcast [5] with [4]"},
        {"value read before it is made",
         [](onnx::ModelProto& m) { m.mutable_graph()->mutable_node()->SwapElements(0, 1); }, {4},
         "Sigmoid node \"y\" reads \"s\", which nothing before it makes"},
        {"initializer with too few values",
         [](onnx::ModelProto& m) { m.mutable_graph()->mutable_initializer(0)->mutable_float_data()->RemoveLast(); }, {4},
         "the tensor \"c\" of shape [4] holds 3 values"},
        {"raw data of the wrong size",
         [](onnx::ModelProto& m) {
             // The float values are cleared first so that the raw bytes are the tensor's only
             // data. 12 bytes at 4 per float are 3 values, one short of the shape [4].
             auto* c = m.mutable_graph()->mutable_initializer(0);
             c->clear_float_data();
             c->set_raw_data(std::string(12, '\0'));
         },
         {4}, "the tensor \"c\" of shape [4] holds 3 values"},
        {"huge dimensions",
         [](onnx::ModelProto& m) {
             // 1 << 40 is 1099511627776, the number in the message. The four stored values stay,
             // yet the refusal must name the shape and not a wrong count of values.
             auto* c = m.mutable_graph()->mutable_initializer(0);
             c->set_dims(0, 1ll << 40);
         },
         {4}, "the tensor \"c\" has the unusable shape [1099511627776]"},
        {"unknown element type", [](onnx::ModelProto& m) { m.mutable_graph()->mutable_initializer(0)->set_data_type(onnx::TensorProto::DOUBLE); },
         {4}, "the tensor \"c\" has element type 11 is not supported"},
        {"missing output", [](onnx::ModelProto& m) { m.mutable_graph()->mutable_output(0)->set_name("z"); }, {4},
         "nothing makes the output \"z\""},
        {"newer operator set", [](onnx::ModelProto& m) { m.mutable_opset_import(0)->set_version(18); }, {4},
         "operator set 18 of the default domain is not supported"},
        {"second runtime input", [](onnx::ModelProto& m) { m.mutable_graph()->add_input()->set_name("x2"); }, {4},
         "the model has a second input \"x2\" without a value"},
    };
    for (const auto& c : cases) {
        // A new base model for each case keeps one case's change from reaching the next.
        auto m = base_model();
        c.change(m);
        auto r = Model::load(bytes_of(m), c.shape);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(EngineLoad, UnreadableBytesAreRefused) {
    const auto good = bytes_of(base_model());
    std::vector<std::vector<std::uint8_t>> inputs = {
        {},
        {0xff, 0xff, 0xff, 0xff},
        std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2)),
    };
    // Empty input is a valid protobuf message with no fields set, so it can parse and then be
    // refused for having no input. That is why either sentence is accepted below.
    for (const auto& in : inputs) {
        auto r = Model::load(in, {4});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error() == "the model is not a readable ONNX file" || r.error() == "the model has no input") << r.error();
    }
}

TEST(EngineLoad, ShapeOperatorsRefuseWhatDoesNotFit) {
    // x[2,3] -> one operator with constant arguments.
    struct Case {
        const char* op;
        std::vector<std::int64_t> arg;
        std::string error;
    };
    // x holds 2 * 3 = 6 values, while [4,2] needs 8. Pad wants a begin and an end for both
    // dimensions, hence 4 pads, with the begins first: the huge one is the end of the second
    // dimension. Squeeze names dimension 0, whose size is 2, and Gather's index 5 lies past the 2
    // rows of its default axis 0.
    const Case cases[] = {
        {"Reshape", {4, 2}, "Reshape node \"y\" cannot reshape [2,3] to [4,2]"},
        {"Reshape", {-1, -1}, "Reshape node \"y\" has two dimensions to infer"},
        {"Pad", {0, 0, 0, 1ll << 40}, "Pad node \"y\" has pads that do not fit its input"},
        {"Pad", {0, 0, 0}, "Pad node \"y\" needs 4 pads"},
        {"Squeeze", {0}, "Squeeze node \"y\" cannot squeeze a dimension that is not 1"},
        {"Gather", {5}, "Gather node \"y\" has the index 5 outside its input"},
    };
    for (const auto& c : cases) {
        onnx::ModelProto m;
        m.set_ir_version(7);
        // In operator set 13 these operators take their argument as a second input. For Squeeze
        // that began with version 13; before it, the axes were an attribute.
        m.add_opset_import()->set_version(13);
        auto* g = m.mutable_graph();
        g->add_input()->set_name("x");
        auto* a = g->add_initializer();
        a->set_name("a");
        a->set_data_type(onnx::TensorProto::INT64);
        a->add_dims(static_cast<std::int64_t>(c.arg.size()));
        for (auto v : c.arg) a->add_int64_data(v);
        auto* n = g->add_node();
        n->set_op_type(c.op);
        n->add_input("x");
        n->add_input("a");
        n->add_output("y");
        g->add_output()->set_name("y");
        auto r = Model::load(bytes_of(m), {2, 3});
        ASSERT_FALSE(r) << c.op;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(EngineLoad, EmptyConstantsLoadAndFold) {
    // An empty initializer given as raw bytes, and a Slice of constants that folds to no values.
    auto m = base_model();
    auto* g = m.mutable_graph();
    // A dimension of 0 makes a tensor without values. No node reads it, so it only has to get
    // through the load.
    auto* empty = g->add_initializer();
    empty->set_name("none");
    empty->set_data_type(onnx::TensorProto::FLOAT);
    empty->add_dims(0);
    empty->set_raw_data("");
    // Adds a one-dimensional int64 constant whose length is the number of values given.
    auto ints = [&](const char* name, std::vector<std::int64_t> v) {
        auto* t = g->add_initializer();
        t->set_name(name);
        t->set_data_type(onnx::TensorProto::INT64);
        t->add_dims(static_cast<std::int64_t>(v.size()));
        for (auto x : v) t->add_int64_data(x);
    };
    // The slice runs from index 2 to index 1 of three values. Its start is past its end, so the
    // result is empty although both bounds lie inside the tensor.
    ints("e", {1, 2, 3});
    ints("from", {2});
    ints("to", {1});
    auto* slice = g->add_node();
    slice->set_op_type("Slice");
    slice->add_input("e");
    slice->add_input("from");
    slice->add_input("to");
    slice->add_output("nothing");
    auto model = Model::load(bytes_of(m), {4});
    ASSERT_TRUE(model) << model.error();
    // The Slice was added to the graph as a third node but must not show up among the operators
    // left for a run.
    EXPECT_EQ((*model)->planned_ops(), (std::vector<std::string>{"Add", "Sigmoid"}));
    auto s = (*model)->new_session();
    ASSERT_TRUE(s);
    const float x[4] = {};
    auto out = s->run(x);
    ASSERT_TRUE(out) << out.error();
    auto v = f32_values((*out)[0]);
    ASSERT_TRUE(v);
    // x is all zeros here, so the output is the Sigmoid of c alone; c[2] is 0.5, which gives about
    // 0.622.
    EXPECT_NEAR((*v)[2], 1.0 / (1.0 + std::exp(-0.5)), 1e-6);
}

TEST(EngineLoad, ConstantsFoldAndOnlyRuntimeWorkIsPlanned) {
    // DequantizeLinear of an int8 weight folds into a constant; Add stays.
    onnx::ModelProto m;
    m.set_ir_version(7);
    m.add_opset_import()->set_version(13);
    auto* g = m.mutable_graph();
    g->add_input()->set_name("x");
    // The values arrive as raw bytes whose meaning depends on type. Empty dims make a scalar,
    // which is how the scale is given below.
    auto init = [&](const char* name, int type, std::vector<std::int64_t> dims, std::string raw) {
        auto* t = g->add_initializer();
        t->set_name(name);
        t->set_data_type(type);
        for (auto d : dims) t->add_dims(d);
        t->set_raw_data(raw);
    };
    init("q", onnx::TensorProto::INT8, {2}, std::string("\x05\xfd", 2));
    float scale = 0.5f;
    init("s", onnx::TensorProto::FLOAT, {}, std::string(reinterpret_cast<char*>(&scale), 4));
    // No zero point is passed, so it counts as 0 and the weight is simply q times the scale: 5 *
    // 0.5 = 2.5 and -3 * 0.5 = -1.5.
    auto* dq = g->add_node();
    dq->set_op_type("DequantizeLinear");
    dq->add_input("q");
    dq->add_input("s");
    dq->add_output("w");
    auto* add = g->add_node();
    add->set_op_type("Add");
    add->add_input("x");
    add->add_input("w");
    add->add_output("y");
    g->add_output()->set_name("y");
    auto model = Model::load(bytes_of(m), {2});
    ASSERT_TRUE(model) << model.error();
    EXPECT_EQ((*model)->planned_ops(), std::vector<std::string>{"Add"});
    auto s = (*model)->new_session();
    const float x[2] = {1.0f, 1.0f};
    auto out = s->run(x);
    ASSERT_TRUE(out);
    auto v = f32_values((*out)[0]);
    // Adding 1 to the folded weights 2.5 and -1.5 gives 3.5 and -0.5. Floats hold these numbers
    // exactly, so the check can ask for equality instead of a tolerance.
    EXPECT_EQ((*v)[0], 3.5f);
    EXPECT_EQ((*v)[1], -0.5f);
}

}  // namespace
}  // namespace mivo::engine
