#pragma once
// Reads an ONNX model file (the official protobuf schema, through Debian's
// libonnx) into a Graph. Any thread; nothing is shared between calls.

#include <filesystem>
#include <string_view>

#include "onnx/graph.h"

namespace tesk::onnx {

// Throws OnnxError naming the file and what is wrong when it cannot be read,
// is not a model, or holds data the executor cannot represent (external
// tensor data, data types other than float32/int64/int32 initializers).
Graph read_model(const std::filesystem::path& path);

// The same for a model already in memory; `origin` names it in messages.
Graph read_model_bytes(std::string_view bytes, std::string_view origin);

}  // namespace tesk::onnx
