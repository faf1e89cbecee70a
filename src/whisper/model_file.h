#pragma once
// Reader of CTranslate2's model.bin: the named tensors of a converted model.
// Parsing builds an index (names, shapes, where each variable's bytes are) and
// reads a variable's bytes only when asked, so loading a model holds its own
// weights and one variable being converted, never the whole file beside them.
// Damaged images can be tested from memory without touching the disk. Any
// thread; a ModelFile is immutable once built.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace tesk::whisper {

// Every failure to load a model (files, format, shapes) is reported with this
// type; what() names the file or variable at fault.
class ModelError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The element types CTranslate2 writes, with their on-disk codes.
enum class DType : uint8_t {
    float32 = 0,
    int8 = 1,
    int16 = 2,
    int32 = 3,
    float16 = 4,
    bfloat16 = 5
};

size_t dtype_size(DType dtype);

struct Variable {
    std::vector<uint32_t> shape;  // C order; empty for a scalar attribute
    DType dtype = DType::float32;
    uint64_t offset = 0;      // where its bytes start in the image
    uint32_t byte_count = 0;  // numel × dtype_size, little-endian

    size_t numel() const;
};

class ModelFile {
  public:
    // Parses a whole model.bin image, keeping a copy of it. Throws ModelError on
    // a truncated image, an unsupported binary version, an unknown dtype, a byte
    // count that does not match the shape, or an alias to a missing variable.
    static ModelFile parse(std::span<const std::byte> bytes);

    // Parses `path`, keeping it open to read variables from. Throws ModelError,
    // also when it cannot be read.
    static ModelFile read(const std::filesystem::path& path);

    // The bytes of `variable` (one of this file's). Throws ModelError when the
    // file cannot be read.
    std::vector<std::byte> data(const Variable& variable) const;

    uint32_t binary_version() const { return _binary_version; }
    const std::string& spec_name() const { return _spec_name; }
    uint32_t spec_revision() const { return _spec_revision; }

    // The variable `name`, following an alias; nullptr when absent.
    const Variable* find(const std::string& name) const;

    // The variable converted to float32 (float16, bfloat16 and integer types are
    // widened). Throws ModelError when it is absent or when `expected_shape` is
    // given and differs.
    std::vector<float> floats(const std::string& name,
                              const std::vector<uint32_t>& expected_shape = {}) const;

    // A scalar attribute as a number, nullopt when absent.
    std::optional<double> scalar(const std::string& name) const;

    // Shape of a variable; throws ModelError when absent.
    const std::vector<uint32_t>& shape(const std::string& name) const;

    class Image;  // where the bytes are read from: memory or an open file

  private:
    static ModelFile index(std::shared_ptr<const Image> image);

    std::shared_ptr<const Image> _image;
    uint32_t _binary_version = 0;
    std::string _spec_name;
    uint32_t _spec_revision = 0;
    std::map<std::string, Variable> _variables;
    std::map<std::string, std::string> _aliases;
};

}  // namespace tesk::whisper
