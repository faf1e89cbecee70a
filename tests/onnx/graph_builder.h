/*
 * Assembles a Graph in memory through chained calls: each adding method changes the same private
 * graph and returns the builder, and build() hands out a copy. Nothing is checked here, so a test
 * can describe a broken graph as easily as a sound one. Nodes keep the order in which they were
 * added, while constants are stored by name, so a repeated name replaces the earlier constant.
 */
#pragma once
// Small graphs for the executor's tests, built in plain types (no protobuf).

#include <string>
#include <utility>
#include <vector>

#include "onnx/graph.h"

namespace tesk::onnx::testing {

class GraphBuilder {
public:
    explicit GraphBuilder(int64_t opset = 11) { _graph.opset = opset; }

    GraphBuilder& input(std::string name, Shape shape) {
        _graph.inputs.push_back({std::move(name), DataType::float32, std::move(shape), true});
        return *this;
    }
    GraphBuilder& floats(const std::string& name, Shape shape, std::vector<float> values) {
        _graph.initializers[name] = Constant{DataType::float32, std::move(shape), std::move(values), {}};
        return *this;
    }
    GraphBuilder& ints(const std::string& name, std::vector<int64_t> values) {
        const auto size = static_cast<int64_t>(values.size());
        _graph.initializers[name] = Constant{DataType::int64, {size}, {}, std::move(values)};
        return *this;
    }
    GraphBuilder& node(std::string op, std::vector<std::string> inputs, std::vector<std::string> outputs,
                       std::map<std::string, AttributeValue> attributes = {}, std::string domain = "") {
        Node n;
        n.op_type = std::move(op);
        // The count is taken before the push, so the first node, say a Squeeze, is named
        // "Squeeze0".
        n.name = n.op_type + std::to_string(_graph.nodes.size());
        n.domain = std::move(domain);
        n.inputs = std::move(inputs);
        n.outputs = std::move(outputs);
        n.attributes = std::move(attributes);
        _graph.nodes.push_back(std::move(n));
        return *this;
    }
    // With has_shape left false, the empty default shape is not mistaken for a declared scalar.
    GraphBuilder& output(std::string name, Shape declared = {}, bool has_shape = false) {
        _graph.outputs.push_back({std::move(name), DataType::float32, std::move(declared), has_shape});
        return *this;
    }
    Graph build() const { return _graph; }

private:
    Graph _graph;
};

}  // namespace tesk::onnx::testing
