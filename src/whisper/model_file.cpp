#include "whisper/model_file.h"

#include <fmt/format.h>
#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <mutex>

#include "whisper/reference_kernels.h"
#include "whisper/vector_kernels_x86.h"

namespace tesk::whisper {

namespace {

// Versions 4 to 6 share one layout (dtype code and byte count per variable,
// aliases at the end); older files describe types by item size and predate
// the Whisper converter, so they are refused rather than guessed at.
constexpr uint32_t MIN_BINARY_VERSION = 4;
constexpr uint32_t MAX_BINARY_VERSION = 6;
constexpr uint8_t MAX_RANK = 8;

}  // namespace

class ModelFile::Image {
  public:
    virtual ~Image() = default;
    virtual uint64_t size() const = 0;
    // Fills `out` from `offset`; the caller has checked the range against size().
    virtual void read(uint64_t offset, std::span<std::byte> out) const = 0;
};

namespace {

class MemoryImage final : public ModelFile::Image {
  public:
    explicit MemoryImage(std::span<const std::byte> bytes) : _bytes(bytes.begin(), bytes.end()) {}

    uint64_t size() const override { return _bytes.size(); }
    void read(uint64_t offset, std::span<std::byte> out) const override {
        std::memcpy(out.data(), _bytes.data() + offset, out.size());
    }

  private:
    std::vector<std::byte> _bytes;
};

// The file stays open: a model replaced on disk while loading (a finished
// download renamed over it) is still read whole from the version first opened.
class FileImage final : public ModelFile::Image {
  public:
    explicit FileImage(const std::filesystem::path& path) : _path(path) {
        // The size comes from the file system: a directory or device opened as a
        // stream reports sizes that would become a huge allocation.
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error))
            throw ModelError(fmt::format("cannot open {}: not a regular file", path.string()));
        _size = std::filesystem::file_size(path, error);
        _in.open(path, std::ios::binary);
        if (error || !_in) throw ModelError(fmt::format("cannot open {}", path.string()));
    }

    uint64_t size() const override { return _size; }
    void read(uint64_t offset, std::span<std::byte> out) const override {
        const std::lock_guard lock(_mutex);
        if (offset != _position) {
            _in.clear();
            _in.seekg(static_cast<std::streamoff>(offset));
        }
        if (!_in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()))) {
            _position = UINT64_MAX;
            throw ModelError(fmt::format("cannot read {}", _path.string()));
        }
        _position = offset + out.size();
    }

  private:
    std::filesystem::path _path;
    uint64_t _size = 0;
    mutable std::mutex _mutex;
    mutable std::ifstream _in;
    mutable uint64_t _position = 0;
};

// Bounds-checked little-endian cursor over the image.
class Cursor {
  public:
    explicit Cursor(const ModelFile::Image& image) : _image(image) {}

    template <typename T>
    T take() {
        static_assert(std::endian::native == std::endian::little);
        need(sizeof(T));
        T value;
        _image.read(_offset, std::as_writable_bytes(std::span(&value, 1)));
        _offset += sizeof(T);
        return value;
    }

    std::string take_string() {
        const auto length = take<uint16_t>();
        if (length == 0)
            throw ModelError(fmt::format("model.bin: empty string at offset {}", _offset));
        need(length);
        std::string text(length, '\0');
        _image.read(_offset, std::as_writable_bytes(std::span(text)));
        _offset += length;
        // The stored length counts a trailing NUL.
        text.pop_back();
        return text;
    }

    // Steps over `count` bytes and returns where they start.
    uint64_t skip(uint64_t count) {
        need(count);
        const auto start = _offset;
        _offset += count;
        return start;
    }

    uint64_t offset() const { return _offset; }

  private:
    void need(uint64_t count) const {
        if (_image.size() - _offset < count)
            throw ModelError(
                fmt::format("model.bin is truncated: {} bytes needed at offset {}, {} left", count,
                            _offset, _image.size() - _offset));
    }

    const ModelFile::Image& _image;
    uint64_t _offset = 0;
};

DType checked_dtype(uint8_t code, const std::string& name) {
    if (code > static_cast<uint8_t>(DType::bfloat16))
        throw ModelError(fmt::format("model.bin: variable '{}' has unknown dtype {}", name, code));
    return static_cast<DType>(code);
}

Variable read_variable(Cursor& cursor, const std::string& name) {
    Variable variable;
    const auto rank = cursor.take<uint8_t>();
    if (rank > MAX_RANK)
        throw ModelError(fmt::format("model.bin: variable '{}' has rank {}", name, rank));
    for (uint8_t i = 0; i < rank; ++i) variable.shape.push_back(cursor.take<uint32_t>());
    variable.dtype = checked_dtype(cursor.take<uint8_t>(), name);
    variable.byte_count = cursor.take<uint32_t>();
    // 64-bit product: a hostile shape must not wrap around to a small size.
    unsigned __int128 expected = dtype_size(variable.dtype);
    for (const auto dim : variable.shape) expected *= dim;
    if (expected != variable.byte_count)
        throw ModelError(fmt::format("model.bin: variable '{}' holds {} bytes, its shape needs {}",
                                     name, variable.byte_count, static_cast<uint64_t>(expected)));
    variable.offset = cursor.skip(variable.byte_count);
    return variable;
}

template <typename T>
T load_at(const std::byte* data, size_t index) {
    T value;
    std::memcpy(&value, data + index * sizeof(T), sizeof(T));
    return value;
}

// Widens `count` values of `dtype` at `values` into `out`.
void widen(DType dtype, const std::byte* values, size_t count, float* out) {
    // Most weights are stored in float16: the CPU's own conversion is exact
    // and an order of magnitude faster than the scalar one below.
    if (dtype == DType::float16 && cpu_has_f16c()) {
        f16c_halves_to_floats(values, count, out);
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        switch (dtype) {
            case DType::float32:
                out[i] = load_at<float>(values, i);
                break;
            case DType::float16:
                out[i] = half_to_float(load_at<uint16_t>(values, i));
                break;
            case DType::bfloat16:
                out[i] = std::bit_cast<float>(static_cast<uint32_t>(load_at<uint16_t>(values, i)) << 16);
                break;
            case DType::int8:
                out[i] = static_cast<float>(load_at<int8_t>(values, i));
                break;
            case DType::int16:
                out[i] = static_cast<float>(load_at<int16_t>(values, i));
                break;
            case DType::int32:
                out[i] = static_cast<float>(load_at<int32_t>(values, i));
                break;
        }
    }
}

}  // namespace

float half_to_float(uint16_t half) {
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1fu;
    uint32_t mantissa = half & 0x3ffu;
    uint32_t bits;
    if (exponent == 0x1f) {
        // Infinity, or a NaN made quiet as every conversion of IEEE 754 makes
        // a signalling one (F16C does so too).
        const uint32_t quiet = mantissa != 0 ? 0x00400000u : 0u;
        bits = sign | 0x7f800000u | quiet | (mantissa << 13);
    } else if (exponent != 0) {
        bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
    } else if (mantissa == 0) {
        bits = sign;
    } else {
        // Subnormal half: normalise it into a float exponent.
        uint32_t shift = 0;
        while ((mantissa & 0x400u) == 0) {
            mantissa <<= 1;
            ++shift;
        }
        bits = sign | ((113 - shift) << 23) | ((mantissa & 0x3ffu) << 13);
    }
    return std::bit_cast<float>(bits);
}

size_t dtype_size(DType dtype) {
    switch (dtype) {
        case DType::int8:
            return 1;
        case DType::int16:
        case DType::float16:
        case DType::bfloat16:
            return 2;
        case DType::float32:
        case DType::int32:
            return 4;
    }
    return 0;
}

size_t Variable::numel() const {
    size_t count = 1;
    for (const auto dim : shape) count *= dim;
    return count;
}

ModelFile ModelFile::parse(std::span<const std::byte> bytes) {
    return index(std::make_shared<MemoryImage>(bytes));
}

ModelFile ModelFile::read(const std::filesystem::path& path) {
    return index(std::make_shared<FileImage>(path));
}

ModelFile ModelFile::index(std::shared_ptr<const Image> image) {
    ModelFile file;
    file._image = std::move(image);
    Cursor cursor(*file._image);
    file._binary_version = cursor.take<uint32_t>();
    if (file._binary_version < MIN_BINARY_VERSION || file._binary_version > MAX_BINARY_VERSION)
        throw ModelError(
            fmt::format("model.bin: unsupported binary version {} (supported: {} to {})",
                        file._binary_version, MIN_BINARY_VERSION, MAX_BINARY_VERSION));
    file._spec_name = cursor.take_string();
    file._spec_revision = cursor.take<uint32_t>();
    const auto count = cursor.take<uint32_t>();
    for (uint32_t i = 0; i < count; ++i) {
        auto name = cursor.take_string();
        auto variable = read_variable(cursor, name);
        file._variables.insert_or_assign(std::move(name), std::move(variable));
    }
    const auto alias_count = cursor.take<uint32_t>();
    for (uint32_t i = 0; i < alias_count; ++i) {
        auto alias = cursor.take_string();
        auto target = cursor.take_string();
        if (!file._variables.contains(target))
            throw ModelError(fmt::format("model.bin: alias '{}' points to missing variable '{}'",
                                         alias, target));
        file._aliases.insert_or_assign(std::move(alias), std::move(target));
    }
    return file;
}

std::vector<std::byte> ModelFile::data(const Variable& variable) const {
    std::vector<std::byte> bytes(variable.byte_count);
    _image->read(variable.offset, bytes);
    return bytes;
}

const Variable* ModelFile::find(const std::string& name) const {
    auto found = _variables.find(name);
    if (found != _variables.end()) return &found->second;
    const auto alias = _aliases.find(name);
    if (alias != _aliases.end()) return &_variables.at(alias->second);
    // The `_scale` of an aliased weight lives under the target's name.
    constexpr std::string_view SCALE = "_scale";
    if (name.ends_with(SCALE)) {
        const auto base = _aliases.find(name.substr(0, name.size() - SCALE.size()));
        if (base != _aliases.end()) {
            found = _variables.find(base->second + std::string(SCALE));
            if (found != _variables.end()) return &found->second;
        }
    }
    return nullptr;
}

const std::vector<uint32_t>& ModelFile::shape(const std::string& name) const {
    const auto* variable = find(name);
    if (variable == nullptr)
        throw ModelError(fmt::format("model.bin: missing variable '{}'", name));
    return variable->shape;
}

std::vector<float> ModelFile::floats(const std::string& name,
                                     const std::vector<uint32_t>& expected_shape) const {
    const auto* variable = find(name);
    if (variable == nullptr)
        throw ModelError(fmt::format("model.bin: missing variable '{}'", name));
    if (!expected_shape.empty() && variable->shape != expected_shape) {
        std::string actual, wanted;
        for (const auto dim : variable->shape) actual += fmt::format("{} ", dim);
        for (const auto dim : expected_shape) wanted += fmt::format("{} ", dim);
        throw ModelError(fmt::format("model.bin: variable '{}' has shape [ {}], expected [ {}]",
                                     name, actual, wanted));
    }
    // Converted a block at a time: the raw bytes of a large variable (the token
    // embedding) are never held whole beside their widened copy.
    constexpr size_t BLOCK_BYTES = size_t{1} << 20;
    const auto count = variable->numel();
    const auto item = dtype_size(variable->dtype);
    const auto per_block = std::max<size_t>(1, BLOCK_BYTES / item);
    std::vector<std::byte> block(std::min(count, per_block) * item);
    std::vector<float> out(count);
    for (size_t first = 0; first < count; first += per_block) {
        const auto n = std::min(per_block, count - first);
        _image->read(variable->offset + first * item, std::span(block.data(), n * item));
        widen(variable->dtype, block.data(), n, out.data() + first);
    }
    return out;
}

std::optional<double> ModelFile::scalar(const std::string& name) const {
    const auto* variable = find(name);
    if (variable == nullptr || variable->numel() != 1) return std::nullopt;
    return floats(name)[0];
}

}  // namespace tesk::whisper
