/*
 * Counts the elements of a tensor shape, refusing shapes that are not fixed or are too large, and
 * prints shapes for messages.
 */
#include "onnx/graph.h"

#include <fmt/format.h>

#include "onnx/onnx_error.h"

namespace tesk::onnx {

int64_t element_count(const Shape& shape) {
    int64_t count = 1;
    for (int64_t dim : shape) {
        if (dim < 0) throw OnnxError(fmt::format("shape {} has a dimension that is not fixed", shape_text(shape)));
        // Zero anywhere makes the product zero; otherwise stop before it passes the limit.
        if (dim != 0 && count > MAX_TENSOR_ELEMENTS / dim) {
            throw OnnxError(fmt::format("shape {} has too many elements", shape_text(shape)));
        }
        // The check above keeps this within the limit: [65536, 65536] gives exactly 2^32 and
        // passes, while a further dimension of 2 throws.
        count *= dim;
    }
    return count;
}

std::string shape_text(const Shape& shape) {
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ", ";
        text += shape[i] < 0 ? std::string("?") : fmt::format("{}", shape[i]);
    }
    return text + "]";
}

}  // namespace tesk::onnx
