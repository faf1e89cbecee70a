#include "whisper/model_file.h"

#include <fmt/format.h>
#include <bit>
#include <cstring>
#include <fstream>

namespace tesk::whisper {

namespace {

// Versions 4 to 6 share one layout (dtype code and byte count per variable,
// aliases at the end); older files describe types by item size and predate
// the Whisper converter, so they are refused rather than guessed at.
constexpr uint32_t MIN_BINARY_VERSION = 4;
constexpr uint32_t MAX_BINARY_VERSION = 6;
constexpr uint8_t MAX_RANK = 8;

// Bounds-checked little-endian cursor over the file image.
class Cursor {
  public:
    explicit Cursor(std::span<const std::byte> bytes) : _bytes(bytes) {}

    template <typename T>
    T take() {
        static_assert(std::endian::native == std::endian::little);
        T value;
        std::memcpy(&value, need(sizeof(T)), sizeof(T));
        _offset += sizeof(T);
        return value;
    }

    std::string take_string() {
        const auto length = take<uint16_t>();
        if (length == 0)
            throw ModelError(fmt::format("model.bin: empty string at offset {}", _offset));
        const auto* data = need(length);
        _offset += length;
        // The stored length counts a trailing NUL.
        return std::string(reinterpret_cast<const char*>(data), length - 1);
    }

    std::span<const std::byte> take_bytes(size_t count) {
        const auto* data = need(count);
        _offset += count;
        return {data, count};
    }

    size_t offset() const { return _offset; }

  private:
    const std::byte* need(size_t count) const {
        if (_bytes.size() - _offset < count)
            throw ModelError(
                fmt::format("model.bin is truncated: {} bytes needed at offset {}, {} left", count,
                            _offset, _bytes.size() - _offset));
        return _bytes.data() + _offset;
    }

    std::span<const std::byte> _bytes;
    size_t _offset = 0;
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
    const auto byte_count = cursor.take<uint32_t>();
    // 64-bit product: a hostile shape must not wrap around to a small size.
    unsigned __int128 expected = dtype_size(variable.dtype);
    for (const auto dim : variable.shape) expected *= dim;
    if (expected != byte_count)
        throw ModelError(fmt::format("model.bin: variable '{}' holds {} bytes, its shape needs {}",
                                     name, byte_count, static_cast<uint64_t>(expected)));
    const auto data = cursor.take_bytes(byte_count);
    variable.data.assign(data.begin(), data.end());
    return variable;
}

float half_to_float(uint16_t half) {
    const uint32_t sign = static_cast<uint32_t>(half & 0x8000u) << 16;
    const uint32_t exponent = (half >> 10) & 0x1fu;
    uint32_t mantissa = half & 0x3ffu;
    uint32_t bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000u | (mantissa << 13);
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

template <typename T>
T load_at(const std::byte* data, size_t index) {
    T value;
    std::memcpy(&value, data + index * sizeof(T), sizeof(T));
    return value;
}

}  // namespace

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
    ModelFile file;
    Cursor cursor(bytes);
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

ModelFile ModelFile::read(const std::filesystem::path& path) {
    // The size comes from the file system: a directory or device opened as a
    // stream reports sizes that would become a huge allocation.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error))
        throw ModelError(fmt::format("cannot open {}: not a regular file", path.string()));
    const auto size = std::filesystem::file_size(path, error);
    std::ifstream in(path, std::ios::binary);
    if (error || !in) throw ModelError(fmt::format("cannot open {}", path.string()));
    std::vector<std::byte> bytes(size);
    if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
        throw ModelError(fmt::format("cannot read {}", path.string()));
    return parse(bytes);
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
    const auto count = variable->numel();
    const auto* data = variable->data.data();
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i) {
        switch (variable->dtype) {
            case DType::float32:
                out[i] = load_at<float>(data, i);
                break;
            case DType::float16:
                out[i] = half_to_float(load_at<uint16_t>(data, i));
                break;
            case DType::bfloat16:
                out[i] =
                    std::bit_cast<float>(static_cast<uint32_t>(load_at<uint16_t>(data, i)) << 16);
                break;
            case DType::int8:
                out[i] = static_cast<float>(load_at<int8_t>(data, i));
                break;
            case DType::int16:
                out[i] = static_cast<float>(load_at<int16_t>(data, i));
                break;
            case DType::int32:
                out[i] = static_cast<float>(load_at<int32_t>(data, i));
                break;
        }
    }
    return out;
}

std::optional<double> ModelFile::scalar(const std::string& name) const {
    const auto* variable = find(name);
    if (variable == nullptr || variable->numel() != 1) return std::nullopt;
    return floats(name)[0];
}

}  // namespace tesk::whisper
