// ONNX model files: the reader and the graph checks that follow it.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"
#include "onnx/model_reader.h"
#include "onnx/onnx_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        tesk::onnx::read_model_bytes(tesk::fuzz::as_text(data, size), "fuzz input");
    } catch (const tesk::onnx::OnnxError&) {
    }
    return 0;
}
