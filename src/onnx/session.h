#pragma once
// Tesk's own ONNX executor: loads a model, fixes every tensor's shape and
// buffer once, then runs the graph single-threaded on the CPU as often as
// asked without allocating. It stands where ONNX Runtime's inference session
// would; its surface (inputs by name, outputs by position) is what the
// denoiser needs from either. A Session is used by one thread at a time.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/graph.h"
#include "onnx/kernels.h"

namespace tesk::onnx {

struct SessionOptions {
    KernelChoice kernels = KernelChoice::best;  // reference kernels only for comparisons
};

struct TensorInfo {
    std::string name;
    Shape shape;
};

struct TensorSlot;

class Session {
public:
    // Reads and plans the model. Throws OnnxError naming the file and the
    // problem: unreadable, not a model, a dynamic input shape, an operator or
    // attribute the executor does not support, shapes that do not fit.
    static std::unique_ptr<Session> load(const std::filesystem::path& path, const SessionOptions& options = {});
    static std::unique_ptr<Session> load(Graph graph, std::string_view origin, const SessionOptions& options = {});

    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::vector<TensorInfo>& inputs() const { return _input_infos; }
    const std::vector<TensorInfo>& outputs() const { return _output_infos; }

    // Position of the input called `name`, if the model has one.
    std::optional<size_t> find_input(std::string_view name) const;

    // The buffer of input `index`, to be filled before run(); it keeps its
    // contents between runs.
    std::span<float> input(size_t index);

    // Computes every output from the current inputs.
    void run();

    // Output `index` of the last run, in the model's output order.
    std::span<const float> output(size_t index) const;

private:
    Session() = default;
    void plan(Graph& graph, std::string_view origin, const SessionOptions& options);

    std::vector<std::unique_ptr<TensorSlot>> _slots;
    std::vector<std::function<void()>> _kernels;  // one per node, in execution order
    std::vector<TensorSlot*> _input_slots;
    std::vector<TensorSlot*> _output_slots;
    std::vector<TensorInfo> _input_infos;
    std::vector<TensorInfo> _output_infos;
};

}  // namespace tesk::onnx
