// Reading models through the protobuf schema: the encodings exporters use for
// tensor data, and files the reader must refuse with a clear message.

#include <gtest/gtest.h>
#include <onnx/onnx_pb.h>

#include <functional>

#include "onnx/model_reader.h"
#include "onnx/onnx_error.h"
#include "onnx/session.h"

namespace tesk::onnx {
namespace {

namespace pb = ::onnx;

// Declares a float tensor. The shape message is created by the first dimension added, so an empty
// list would leave the shape unset rather than describe a scalar.
void add_value(pb::ValueInfoProto* info, const std::string& name, std::initializer_list<int64_t> dims) {
    info->set_name(name);
    auto* tensor = info->mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(pb::TensorProto::FLOAT);
    for (int64_t d : dims) tensor->mutable_shape()->add_dim()->set_dim_value(d);
}

// The node's name is left unset, which is why the GraphAttribute case below expects the message to
// say "Add node ''".
void add_node(pb::GraphProto* graph, const std::string& op, const std::vector<std::string>& inputs,
              const std::string& output) {
    auto* node = graph->add_node();
    node->set_op_type(op);
    for (const auto& input : inputs) *node->add_input() = input;
    *node->add_output() = output;
}

// y = Reshape(x + c, shape): c as raw bytes, shape as int32 values.
pb::ModelProto small_model() {
    pb::ModelProto model;
    model.set_ir_version(6);
    model.add_opset_import()->set_version(11);
    auto* graph = model.mutable_graph();
    add_value(graph->add_input(), "x", {2, 2});
    add_value(graph->add_output(), "y", {4});
    auto* c = graph->add_initializer();
    c->set_name("c");
    c->set_data_type(pb::TensorProto::FLOAT);
    c->add_dims(2);
    const float values[2] = {10.0f, 20.0f};
    // The length is passed explicitly because the bytes of these floats include zeros, at which a
    // string built from a plain char pointer would stop.
    c->set_raw_data(std::string(reinterpret_cast<const char*>(values), sizeof(values)));
    auto* shape = graph->add_initializer();
    shape->set_name("shape");
    shape->set_data_type(pb::TensorProto::INT32);
    shape->add_dims(1);
    // Reshape to [-1] flattens: the 2 x 2 sum has four elements, so the inferred length is 4.
    shape->add_int32_data(-1);
    // The damage cases address parts by index, so order matters here: initializer 0 must be c and
    // node 0 must be the Add.
    add_node(graph, "Add", {"x", "c"}, "s");
    add_node(graph, "Reshape", {"s", "shape"}, "y");
    return model;
}

// Goes through serialised bytes rather than handing over the message, so the tests cover parsing
// as well as conversion.
Graph read(const pb::ModelProto& model) { return read_model_bytes(model.SerializeAsString(), "m.onnx"); }

// Here c has shape [2] and is added to both rows of x: {1 + 10, 2 + 20} and {3 + 10, 4 + 20}, then
// flattened.
TEST(ModelReaderTest, ReadsRawAndTypedTensorDataIntoARunnableGraph) {
    auto session = Session::load(read(small_model()), "m.onnx");
    const float x[4] = {1, 2, 3, 4};
    std::copy(x, x + 4, session->input(0).begin());
    session->run();
    EXPECT_EQ(session->outputs()[0].shape, (Shape{4}));
    EXPECT_EQ(std::vector<float>(session->output(0).begin(), session->output(0).end()),
              (std::vector<float>{11, 22, 13, 24}));
}

// One way to spoil the small model: apply changes it in place, and message is a fragment that the
// resulting error must contain.
struct Damage {
    const char* name;
    std::function<void(pb::ModelProto&)> apply;
    const char* message;
};

TEST(ModelReaderTest, RefusesModelsItCannotRepresent) {
    const std::vector<Damage> cases = {
        {"NoGraph", [](pb::ModelProto& m) { m.clear_graph(); }, "the file holds no graph"},
        {"NoDefaultOpset", [](pb::ModelProto& m) { m.mutable_opset_import(0)->set_domain("ai.onnx.ml"); },
         "imports no version of the default operator set"},
        {"ExternalData",
         [](pb::ModelProto& m) {
             // The raw bytes stay in the tensor, so the refusal has to come from the location flag
             // and not from absent data.
             m.mutable_graph()->mutable_initializer(0)->set_data_location(pb::TensorProto::EXTERNAL);
         },
         "tensor 'c' keeps its data in an external file"},
        {"DoubleTensor",
         [](pb::ModelProto& m) { m.mutable_graph()->mutable_initializer(0)->set_data_type(pb::TensorProto::DOUBLE); },
         "tensor 'c' has data type DOUBLE"},
        {"TooFewValues", [](pb::ModelProto& m) { m.mutable_graph()->mutable_initializer(0)->set_dims(0, 3); },
         "tensor 'c' holds 2 values for shape [3]"},
        // 3 × 6148914691236517206 wraps around to 2 in 64 bits: exactly the
        // two values the tensor holds.
        {"WrappingDimensions",
         [](pb::ModelProto& m) {
             // The first call changes the existing axis and the second appends one. A reader that
             // compared only the wrapped product with the number of values would accept this
             // tensor.
             auto* c = m.mutable_graph()->mutable_initializer(0);
             c->set_dims(0, 3);
             c->add_dims(6148914691236517206);
         },
         "shape [3, 6148914691236517206] has too many elements"},
        {"GraphAttribute",
         [](pb::ModelProto& m) {
             // The attribute gets a type but no graph, so the declared type alone must be enough
             // for the refusal.
             auto* attr = m.mutable_graph()->mutable_node(0)->add_attribute();
             attr->set_name("body");
             attr->set_type(pb::AttributeProto::GRAPH);
         },
         "attribute 'body' of Add node '' has type GRAPH"},
        {"IntegerInput",
         [](pb::ModelProto& m) {
             m.mutable_graph()->mutable_input(0)->mutable_type()->mutable_tensor_type()->set_elem_type(
                 pb::TensorProto::UINT8);
         },
         "'x' has element type UINT8"},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        // Each case starts from a new model, so one case's damage cannot leak into the next.
        auto model = small_model();
        d.apply(model);
        try {
            read(model);
            // Reached only if the model was accepted. The failure is recorded without leaving the
            // loop, so the remaining cases still run.
            ADD_FAILURE() << "read";
        } catch (const OnnxError& e) {
            EXPECT_NE(std::string(e.what()).find(d.message), std::string::npos) << e.what();
        }
    }
}

TEST(ModelReaderTest, RefusesBytesThatAreNoModel) {
    const std::string bytes = small_model().SerializeAsString();
    // The view points into bytes, which must outlive it. Half the length ends inside the graph,
    // since the graph takes up most of the model.
    const std::string_view truncated = std::string_view(bytes).substr(0, bytes.size() / 2);
    // An empty string is a valid encoding of a protobuf message with no fields set, so parsing
    // alone would not turn it away.
    for (std::string_view bad : {std::string_view(), std::string_view("\xff\xff\xff\xff garbage"), truncated}) {
        EXPECT_THROW(read_model_bytes(bad, "bad.onnx"), OnnxError);
    }
    EXPECT_THROW(read_model("/nonexistent/model.onnx"), OnnxError);
}

}  // namespace
}  // namespace tesk::onnx
