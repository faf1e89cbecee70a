/*
 * Turns a model graph into a flat list of closures over fixed buffers, then runs that list on
 * demand. Planning creates slots for the inputs and initializers first, sorts the nodes by
 * dependency, and lets each operator's planner check its shapes and size its outputs before the
 * next node is planned. The closures keep raw pointers into the slots' buffers, so the buffers
 * must not be resized or replaced afterwards. Callers write into the input spans, call run, and
 * read the output spans, which view the same slots.
 */
#include "onnx/session.h"

#include <fmt/format.h>
#include <map>
#include <queue>

#include "onnx/model_reader.h"
#include "onnx/onnx_error.h"
#include "onnx/ops.h"

namespace tesk::onnx {
namespace {

// Prefixes the message with the model's origin, so that an error tells which model it concerns.
[[noreturn]] void fail(std::string_view origin, std::string_view message) {
    throw OnnxError(fmt::format("{}: {}", origin, message));
}

std::string node_label(const Node& node) { return fmt::format("{} node '{}'", node.op_type, node.name); }

// Node indices in an order where every node comes after the nodes whose
// outputs it reads; among ready nodes, file order.
std::vector<size_t> execution_order(const Graph& graph, std::string_view origin) {
    // Maps each value name to the index of the node that writes it. Initializers and graph inputs
    // are left out because they are available before any node runs.
    std::map<std::string, size_t, std::less<>> producer;
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
        for (const auto& output : graph.nodes[i].outputs) {
            // An empty name marks an optional output that is not used, so several nodes may have
            // one without clashing.
            if (output.empty()) continue;
            const bool is_source = graph.initializers.contains(output) ||
                                   std::any_of(graph.inputs.begin(), graph.inputs.end(),
                                               [&](const ValueInfo& v) { return v.name == output; });
            // emplace refuses a name that is already present, which exposes a second producer.
            if (is_source || !producer.emplace(output, i).second) {
                fail(origin, fmt::format("'{}' is produced more than once", output));
            }
        }
    }
    std::vector<std::vector<size_t>> readers(graph.nodes.size());
    std::vector<size_t> waiting(graph.nodes.size(), 0);
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
        for (const auto& input : graph.nodes[i].inputs) {
            if (input.empty() || graph.initializers.contains(input)) continue;
            if (const auto it = producer.find(input); it != producer.end()) {
                readers[it->second].push_back(i);
                // A node that reads the same output twice is counted twice and listed twice among
                // the readers, so the countdown below still ends at exactly zero.
                ++waiting[i];
            } else if (std::none_of(graph.inputs.begin(), graph.inputs.end(),
                                    [&](const ValueInfo& v) { return v.name == input; })) {
                fail(origin, fmt::format("{} reads '{}', which no node, initializer or input provides",
                                         node_label(graph.nodes[i]), input));
            }
        }
    }
    // std::greater turns the queue into a min-heap, so the lowest ready index comes out first. If
    // node 0 reads from node 2 and node 1 reads only graph inputs, as node 2 does, the order is 1,
    // 2, 0.
    std::priority_queue<size_t, std::vector<size_t>, std::greater<>> ready;
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
        if (waiting[i] == 0) ready.push(i);
    }
    std::vector<size_t> order;
    while (!ready.empty()) {
        const size_t i = ready.top();
        ready.pop();
        order.push_back(i);
        for (size_t reader : readers[i]) {
            if (--waiting[reader] == 0) ready.push(reader);
        }
    }
    // Nodes on a cycle wait for each other and never become ready, nor do the nodes behind them,
    // so the order comes out short.
    if (order.size() != graph.nodes.size()) fail(origin, "the graph has a cycle");
    return order;
}

}  // namespace

// Defined here because the header only declares TensorSlot, and destroying the unique pointers to
// it needs the complete type.
Session::~Session() = default;

std::unique_ptr<Session> Session::load(const std::filesystem::path& path, const SessionOptions& options) {
    return load(read_model(path), path.string(), options);
}

// The graph is taken by value because planning moves the initializer data out of it. The
// constructor is private, which rules out make_unique, and if planning throws, the unique pointer
// frees the half-built session.
std::unique_ptr<Session> Session::load(Graph graph, std::string_view origin, const SessionOptions& options) {
    std::unique_ptr<Session> session(new Session());
    session->plan(graph, origin, options);
    return session;
}

void Session::plan(Graph& graph, std::string_view origin, const SessionOptions& options) {
    std::map<std::string, TensorSlot*, std::less<>> by_name;
    // Slots are allocated one by one on the heap, so pointers to them stay valid while the vector
    // grows. An unnamed slot is still created, giving an unused output somewhere to go, but it
    // cannot be looked up.
    auto add_slot = [&](std::string name) {
        _slots.push_back(std::make_unique<TensorSlot>());
        _slots.back()->name = std::move(name);
        if (!_slots.back()->name.empty()) by_name[_slots.back()->name] = _slots.back().get();
        return _slots.back().get();
    };
    for (const ValueInfo& input : graph.inputs) {
        // A negative size stands for an unknown dimension. All buffers are sized during planning,
        // so such an input cannot be accepted, while a size of 0 is.
        const bool fixed = input.has_shape && std::all_of(input.shape.begin(), input.shape.end(),
                                                          [](int64_t d) { return d >= 0; });
        if (!fixed) fail(origin, fmt::format("input '{}' has no fixed shape, which is not supported", input.name));
        if (input.type != DataType::float32) fail(origin, fmt::format("input '{}' is not float32", input.name));
        TensorSlot* slot = add_slot(input.name);
        slot->shape = input.shape;
        slot->floats.assign(static_cast<size_t>(element_count(input.shape)), 0.0f);
        _input_slots.push_back(slot);
        _input_infos.push_back({input.name, input.shape});
    }
    for (auto& [name, constant] : graph.initializers) {
        TensorSlot* slot = add_slot(name);
        slot->constant = true;
        slot->type = constant.type;
        slot->shape = constant.shape;
        // Only the values are moved. The names remain in graph.initializers, where execution_order
        // still looks them up below.
        slot->floats = std::move(constant.floats);
        slot->ints = std::move(constant.ints);
    }
    const Kernels& kernels = tesk::onnx::kernels(options.kernels);
    // Following dependency order guarantees that the slots a node reads already exist and have
    // their shapes when its planner runs.
    for (size_t index : execution_order(graph, origin)) {
        const Node& node = graph.nodes[index];
        const auto op = op_table().find(node.op_type);
        // Only the default ONNX domain, written as an empty string, is supported, even if a custom
        // domain has an operator of the same name.
        if (!node.domain.empty() || op == op_table().end()) {
            fail(origin, fmt::format("operator '{}{}{}' ({}) is not supported", node.domain,
                                     node.domain.empty() ? "" : ".", node.op_type, node_label(node)));
        }
        std::vector<TensorSlot*> inputs, outputs;
        // An omitted optional input becomes a null pointer rather than being dropped, so the later
        // inputs keep their positions.
        for (const auto& name : node.inputs) inputs.push_back(name.empty() ? nullptr : by_name.at(name));
        for (const auto& name : node.outputs) outputs.push_back(add_slot(name));
        NodeContext context(node, origin, graph.opset, kernels, std::move(inputs), std::move(outputs));
        // The context lives for this iteration only, so the closure a planner returns must hold
        // buffer pointers or copies and not refer to the context.
        _kernels.push_back(op->second(context));
    }
    for (const ValueInfo& output : graph.outputs) {
        // The map also contains inputs and initializers, so a model may return one of these
        // directly as an output.
        const auto it = by_name.find(output.name);
        if (it == by_name.end()) fail(origin, fmt::format("output '{}' is computed by no node", output.name));
        TensorSlot* slot = it->second;
        // The ranks are compared first, which keeps the loop below from indexing past the end of
        // the slot's shape. A negative declared size matches any computed one, and an undeclared
        // shape is not checked.
        bool fits = slot->type == DataType::float32 && (!output.has_shape || output.shape.size() == slot->shape.size());
        for (size_t i = 0; fits && output.has_shape && i < output.shape.size(); ++i) {
            fits = output.shape[i] < 0 || output.shape[i] == slot->shape[i];
        }
        if (!fits) {
            fail(origin, fmt::format("output '{}' is declared {} but computes as {}", output.name,
                                     shape_text(output.shape), shape_text(slot->shape)));
        }
        _output_slots.push_back(slot);
        _output_infos.push_back({output.name, slot->shape});
    }
}

std::optional<size_t> Session::find_input(std::string_view name) const {
    for (size_t i = 0; i < _input_infos.size(); ++i) {
        if (_input_infos[i].name == name) return i;
    }
    return std::nullopt;
}

// An index out of range throws std::out_of_range. The span views the buffer the kernels read, so
// writing to it is all that is needed to set an input.
std::span<float> Session::input(size_t index) { return _input_slots.at(index)->floats; }

// The order of the list matters: each closure reads buffers that earlier ones have filled in this
// run.
void Session::run() {
    for (const auto& kernel : _kernels) kernel();
}

// The span views the slot itself, so the next run overwrites what it shows. Copy the values to
// keep them longer.
std::span<const float> Session::output(size_t index) const { return _output_slots.at(index)->floats; }

}  // namespace tesk::onnx
