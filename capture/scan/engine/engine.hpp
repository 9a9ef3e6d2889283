// A small ONNX inference engine for fixed-shape models: the model is read from memory, its input
// shape is fixed at load, every shape is inferred once, weights behind DequantizeLinear (and any other
// node whose inputs are all constant) are folded into plain constants, and the graph is planned once.
// Convolutions and matrix products run on oneDNN; the other operators are our own loops.
//
// A loaded Model is immutable and may be shared between threads; each thread runs it through its own
// Session, whose buffers are made once and reused by every run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace mivo::engine {

template <class T>
using Result = std::expected<T, std::string>;

// From now on the engine runs every model on the calling thread alone, whatever the environment
// asks of the OpenMP runtime. Call it on the thread that loads and runs the models, before the first
// run.
void use_one_thread();

enum class DType : std::uint8_t { kF32, kI8, kU8, kI32, kI64 };

const char* dtype_name(DType t);
std::size_t dtype_size(DType t);

// One output of a run. The data stays valid until the session runs again or is destroyed.
struct Output {
    std::string name;
    DType type = DType::kF32;
    std::vector<std::int64_t> shape;
    const void* data = nullptr;
    std::size_t count = 0;  // elements
};

// The values of an output as 32-bit floats, or the reason they are not.
Result<std::span<const float>> f32_values(const Output& out);

// Whether steps of this operator type run on oneDNN (the others are the engine's own loops).
bool runs_on_onednn(const std::string& op);

class Plan;
class Workspace;

class Session {
public:
    ~Session();
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;

    // Runs the model on one input of exactly the element count fixed at load. Gives every graph output.
    Result<std::span<const Output>> run(std::span<const float> input);

    // For benchmarks: from now on every run adds the CPU time of each planned step (in the order of
    // Model::step_ops) to step_seconds. Timing costs some microseconds a run.
    void time_steps();
    const std::vector<double>& step_seconds() const { return step_seconds_; }

private:
    friend class Model;
    explicit Session(std::shared_ptr<const Plan> plan);
    std::shared_ptr<const Plan> plan_;
    std::unique_ptr<Workspace> ws_;
    std::vector<Output> outputs_;
    std::vector<double> step_seconds_;
};

class Model {
public:
    // Reads a ModelProto from `bytes`, fixes graph input 0 to 32-bit floats of `input_shape`, infers
    // every shape, folds constants and plans the graph. Fails with one sentence naming the first fault.
    static Result<std::shared_ptr<const Model>> load(std::span<const std::uint8_t> bytes,
                                                     std::vector<std::int64_t> input_shape);

    Result<Session> new_session() const;

    std::size_t input_count() const;  // elements of input 0
    // The operator types of the nodes that remain after folding, in plan order, each once.
    std::vector<std::string> planned_ops() const;
    // The operator type of every planned step, in order.
    std::vector<std::string> step_ops() const;

    explicit Model(std::shared_ptr<const Plan> plan) : plan_(std::move(plan)) {}

private:
    std::shared_ptr<const Plan> plan_;
};

}  // namespace mivo::engine
