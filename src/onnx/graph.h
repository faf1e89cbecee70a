#pragma once
// A model's computation graph in plain C++ types, independent of the protobuf
// schema it was read from: what the planner and the operators work on. Built
// once by read_model (model_reader.h) and read-only afterwards; any thread.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tesk::onnx {

using Shape = std::vector<int64_t>;

enum class DataType { float32, int64 };

// A constant tensor: an initializer, or a tensor-valued attribute.
struct Constant {
    DataType type = DataType::float32;
    Shape shape;
    std::vector<float> floats;   // when type is float32
    std::vector<int64_t> ints;   // when type is int64
};

using AttributeValue = std::variant<int64_t, float, std::string, std::vector<int64_t>,
                                    std::vector<float>, std::vector<std::string>, Constant>;

struct Node {
    std::string op_type;
    std::string domain;  // empty for the default ONNX domain
    std::string name;
    std::vector<std::string> inputs;   // "" marks an omitted optional input
    std::vector<std::string> outputs;  // "" marks an unused optional output
    std::map<std::string, AttributeValue> attributes;
};

// A graph input or output as the model declares it. A dimension below zero is
// symbolic (its size is decided at run time).
struct ValueInfo {
    std::string name;
    DataType type = DataType::float32;
    Shape shape;
    bool has_shape = false;
};

struct Graph {
    int64_t opset = 0;  // version of the default ONNX operator set
    std::vector<ValueInfo> inputs;   // without those that are initializers
    std::vector<ValueInfo> outputs;
    std::map<std::string, Constant> initializers;
    std::vector<Node> nodes;  // in file order; the session sorts them
};

// Tensors above this many elements are refused: far beyond any network the
// executor runs, and small enough that byte sizes and index arithmetic cannot
// overflow.
inline constexpr int64_t MAX_TENSOR_ELEMENTS = int64_t{1} << 32;

// Number of elements of a fixed shape (1 for a scalar). Throws OnnxError for
// a negative dimension or more than MAX_TENSOR_ELEMENTS elements, so a model
// file's dimensions can never wrap around a size check.
int64_t element_count(const Shape& shape);

// "[1, 2, 128, 2]", for messages.
std::string shape_text(const Shape& shape);

}  // namespace tesk::onnx
