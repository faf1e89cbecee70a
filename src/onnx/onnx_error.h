#pragma once
// The one error type of the ONNX executor: a model that cannot be read, or
// that uses an operator, attribute or data type the executor does not run.
// Any thread.

#include <stdexcept>
#include <string>

namespace tesk::onnx {

class OnnxError : public std::runtime_error {
public:
    explicit OnnxError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace tesk::onnx
