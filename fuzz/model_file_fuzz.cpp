// model.bin images: parsing and widening every kind of variable.
#include <cstddef>
#include <cstdint>

#include "whisper/model_file.h"

using tesk::whisper::ModelError;
using tesk::whisper::ModelFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto file = ModelFile::parse({reinterpret_cast<const std::byte*>(data), size});
        for (const char* name : {"encoder/num_heads", "decoder/num_heads", "encoder/conv1/weight", "a/weight",
                                 "b/values", "c/flag", "d/weight"}) {
            // A name the input lacks skips only itself, whereas a ModelError from floats() or
            // scalar() leaves the loop and the names after it go untried.
            if (file.find(name) == nullptr) continue;
            file.floats(name);
            file.scalar(name);
        }
    } catch (const ModelError&) {
    }
    return 0;
}
