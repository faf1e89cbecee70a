/*
 * Turns the bytes of an ONNX model into a Graph in two stages: protobuf parses them into a message
 * tree, then the read_ helpers convert that tree piece by piece into the executor's own types.
 * read_model loads the file and hands its bytes to read_model_bytes, which parses them and calls
 * read_graph; that in turn converts initializers, inputs, outputs and nodes in this order. The
 * protobuf message lives only inside read_model_bytes, so the helpers copy what they keep.
 * `origin` travels down through the calls so that a failure deep in a tensor still names the
 * model. The first problem found ends the reading with an OnnxError.
 */
#include "onnx/model_reader.h"

#include <onnx/onnx_pb.h>

#include <cstring>
#include <fmt/format.h>

#include "core/json_file.h"
#include "onnx/onnx_error.h"

namespace tesk::onnx {
namespace {

namespace pb = ::onnx;

// Being noreturn, a call to this can stand where a value is due, as in the default branches of the
// switches below.
[[noreturn]] void fail(std::string_view origin, std::string_view message) {
    throw OnnxError(fmt::format("{}: {}", origin, message));
}

// Dimensions of 0 pass, and a tensor without dims gives an empty shape, which is how ONNX writes a
// scalar.
Shape tensor_dims(const pb::TensorProto& tensor, std::string_view origin) {
    Shape shape(tensor.dims().begin(), tensor.dims().end());
    for (int64_t dim : shape) {
        if (dim < 0) fail(origin, fmt::format("tensor '{}' has a negative dimension", tensor.name()));
    }
    return shape;
}

// Raw data is little-endian; so is every machine Tesk runs on.
template <typename T>
std::vector<T> raw_values(const pb::TensorProto& tensor, std::string_view origin) {
    const std::string& raw = tensor.raw_data();
    // Without this check the division below would drop the odd bytes: 10 bytes read as float would
    // quietly become two values.
    if (raw.size() % sizeof(T) != 0) {
        fail(origin, fmt::format("tensor '{}' has {} bytes of raw data, not a whole number of values",
                                 tensor.name(), raw.size()));
    }
    std::vector<T> values(raw.size() / sizeof(T));
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!values.empty()) std::memcpy(values.data(), raw.data(), raw.size());
    return values;
}

// Fills exactly one of `floats` and `ints`, the one that `type` names. ONNX stores values either
// packed in raw_data or in a typed repeated field, so each case below picks whichever the tensor
// uses.
Constant read_tensor(const pb::TensorProto& tensor, std::string_view origin) {
    // Tested first because such a tensor carries no values of its own; further down it would fail
    // with a misleading message about the value count.
    if (tensor.data_location() == pb::TensorProto::EXTERNAL) {
        fail(origin, fmt::format("tensor '{}' keeps its data in an external file, which is not supported",
                                 tensor.name()));
    }
    Constant constant;
    constant.shape = tensor_dims(tensor, origin);
    size_t count = 0;
    switch (tensor.data_type()) {
        case pb::TensorProto::FLOAT:
            constant.type = DataType::float32;
            constant.floats = tensor.has_raw_data()
                                  ? raw_values<float>(tensor, origin)
                                  : std::vector<float>(tensor.float_data().begin(), tensor.float_data().end());
            count = constant.floats.size();
            break;
        case pb::TensorProto::INT64:
            constant.type = DataType::int64;
            constant.ints = tensor.has_raw_data()
                                ? raw_values<int64_t>(tensor, origin)
                                : std::vector<int64_t>(tensor.int64_data().begin(), tensor.int64_data().end());
            count = constant.ints.size();
            break;
        case pb::TensorProto::INT32: {
            // int32 is widened here, so the rest of the executor meets just float32 and int64
            // constants.
            constant.type = DataType::int64;
            if (tensor.has_raw_data()) {
                // The raw bytes must be cut into 4-byte values before widening; read as int64_t,
                // two neighbouring values would merge into one.
                for (int32_t v : raw_values<int32_t>(tensor, origin)) constant.ints.push_back(v);
            } else {
                constant.ints.assign(tensor.int32_data().begin(), tensor.int32_data().end());
            }
            count = constant.ints.size();
            break;
        }
        default:
            fail(origin, fmt::format("tensor '{}' has data type {}, which is not supported", tensor.name(),
                                     pb::TensorProto::DataType_Name(tensor.data_type())));
    }
    // Later code sizes its reads by the shape, so the two must agree: shape [2, 3] with 5 values
    // is refused here instead of being read past its end. It also catches a tensor whose data
    // field was left empty.
    if (static_cast<int64_t>(count) != element_count(constant.shape)) {
        fail(origin, fmt::format("tensor '{}' holds {} values for shape {}", tensor.name(), count,
                                 shape_text(constant.shape)));
    }
    return constant;
}

// The returned alternative of AttributeValue follows the type declared in the file, and the attr_
// getters of NodeContext later insist on that same alternative. `node` serves only the error
// message.
AttributeValue read_attribute(const pb::AttributeProto& attr, const pb::NodeProto& node, std::string_view origin) {
    switch (attr.type()) {
        case pb::AttributeProto::INT: return attr.i();
        case pb::AttributeProto::FLOAT: return attr.f();
        case pb::AttributeProto::STRING: return attr.s();
        case pb::AttributeProto::INTS: return std::vector<int64_t>(attr.ints().begin(), attr.ints().end());
        case pb::AttributeProto::FLOATS: return std::vector<float>(attr.floats().begin(), attr.floats().end());
        case pb::AttributeProto::STRINGS:
            return std::vector<std::string>(attr.strings().begin(), attr.strings().end());
        case pb::AttributeProto::TENSOR: return read_tensor(attr.t(), origin);
        // Subgraph attributes, which ONNX control-flow operators carry, end up here too.
        default:
            fail(origin, fmt::format("attribute '{}' of {} node '{}' has type {}, which is not supported",
                                     attr.name(), node.op_type(), node.name(),
                                     pb::AttributeProto::AttributeType_Name(attr.type())));
    }
}

// Describes a graph input or output, which has a type and perhaps a shape but no values. Unlike
// read_tensor it refuses INT32, since widening is done only for initializers.
ValueInfo read_value_info(const pb::ValueInfoProto& info, std::string_view origin) {
    ValueInfo value;
    value.name = info.name();
    if (!info.type().has_tensor_type()) fail(origin, fmt::format("'{}' is not a tensor", info.name()));
    const auto& tensor_type = info.type().tensor_type();
    switch (tensor_type.elem_type()) {
        case pb::TensorProto::FLOAT: value.type = DataType::float32; break;
        case pb::TensorProto::INT64: value.type = DataType::int64; break;
        default:
            fail(origin, fmt::format("'{}' has element type {}, which is not supported", info.name(),
                                     pb::TensorProto::DataType_Name(tensor_type.elem_type())));
    }
    // Keeps apart two cases that both leave `shape` empty: a scalar, whose shape is present with
    // no dimensions, and a tensor of unknown shape.
    value.has_shape = tensor_type.has_shape();
    for (const auto& dim : tensor_type.shape().dim()) {
        // A dimension that is symbolic or unset becomes -1, so [batch, 80] is stored as [-1, 80].
        value.shape.push_back(dim.has_dim_value() ? dim.dim_value() : -1);
    }
    return value;
}

Node read_node(const pb::NodeProto& proto, std::string_view origin) {
    Node node;
    node.op_type = proto.op_type();
    // ONNX gives the default domain two spellings; storing both as the empty string leaves later
    // code one to compare with.
    node.domain = proto.domain() == "ai.onnx" ? "" : proto.domain();
    node.name = proto.name();
    // Empty names are kept, because ONNX marks an omitted optional input with one; dropping it
    // would shift the inputs after it.
    node.inputs.assign(proto.input().begin(), proto.input().end());
    node.outputs.assign(proto.output().begin(), proto.output().end());
    for (const auto& attr : proto.attribute()) {
        // Should a name occur twice, emplace keeps the first value, though the second is still
        // converted and can still fail.
        node.attributes.emplace(attr.name(), read_attribute(attr, proto, origin));
    }
    return node;
}

Graph read_graph(const pb::ModelProto& model, std::string_view origin) {
    if (!model.has_graph()) fail(origin, "the file holds no graph");
    Graph graph;
    for (const auto& opset : model.opset_import()) {
        // Imports of other domains are passed over; if the default domain is listed more than
        // once, the last entry wins.
        if (opset.domain().empty() || opset.domain() == "ai.onnx") graph.opset = opset.version();
    }
    // ONNX operators change meaning between versions and the planners branch on this number, so a
    // model without one cannot be run.
    if (graph.opset == 0) fail(origin, "the model imports no version of the default operator set");
    const auto& proto = model.graph();
    // Must come before the inputs, whose loop looks names up in this map to tell constants from
    // real inputs.
    for (const auto& init : proto.initializer()) graph.initializers.emplace(init.name(), read_tensor(init, origin));
    for (const auto& input : proto.input()) {
        // Older exporters list initializers among the inputs too; they stay constants.
        if (!graph.initializers.contains(input.name())) graph.inputs.push_back(read_value_info(input, origin));
    }
    for (const auto& output : proto.output()) graph.outputs.push_back(read_value_info(output, origin));
    // Nodes keep the order they have in the file.
    for (const auto& node : proto.node()) graph.nodes.push_back(read_node(node, origin));
    if (graph.outputs.empty()) fail(origin, "the graph has no outputs");
    return graph;
}

}  // namespace

Graph read_model_bytes(std::string_view bytes, std::string_view origin) {
    // Protobuf accepts zero bytes as a valid message with no fields set, so an empty file would
    // otherwise be reported as holding no graph.
    if (bytes.empty()) fail(origin, "the file is empty");
    pb::ModelProto model;
    // ParseFromArray takes its length as an int; testing the size first keeps the cast below from
    // wrapping on input over 2 GiB.
    if (bytes.size() > static_cast<size_t>(INT32_MAX) ||
        !model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
        fail(origin, "not a readable ONNX model (protobuf parsing failed)");
    }
    return read_graph(model, origin);
}

Graph read_model(const std::filesystem::path& path) {
    const auto bytes = read_file(path);
    if (!bytes) fail(path.string(), "cannot read the file");
    return read_model_bytes(*bytes, path.string());
}

}  // namespace tesk::onnx
