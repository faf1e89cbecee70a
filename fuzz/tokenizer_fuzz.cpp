// A model's tokenizer.json and vocabulary, split at the input's first NUL
// (the vocabulary one token per line), then encoding and decoding through it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "whisper/model_file.h"
#include "whisper/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = tesk::fuzz::as_text(data, size);
    const auto split = input.find('\0');
    const auto tokenizer_json = input.substr(0, split);
    std::vector<std::string> vocabulary;
    if (split != std::string_view::npos) {
        std::string_view rest = input.substr(split + 1);
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            vocabulary.emplace_back(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        }
    }
    try {
        const tesk::whisper::Tokenizer tokenizer(tokenizer_json, vocabulary);
        const auto ids = tokenizer.encode("Hello world, caf\u00e9 kubectl!");
        tokenizer.decode(ids);
    } catch (const tesk::whisper::ModelError&) {
    }
    return 0;
}
