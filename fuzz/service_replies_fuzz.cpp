// What outside services answer: a Messages API response body (first byte
// even) or the model host's file listing (odd). Beyond not crashing, a
// listing may only ever name the files a model needs, never a path.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/utf8_text.h"
#include "fuzz_support.h"
#include "speech/model_listing.h"
#include "speech/model_store.h"
#include "text/messages_client.h"

namespace {

using namespace tesk;

void messages_reply(const std::string& body) {
    try {
        for (const auto& block : text::read_message_content(body)) {
            if (block.text) strip_unicode_space(*block.text);
        }
    } catch (const text::ApiError&) {
    }
}

void model_listing(const std::string& body) {
    try {
        for (const auto& file : speech::parse_model_listing(body)) {
            if (std::find(speech::WANTED_FILES.begin(), speech::WANTED_FILES.end(), file.name) ==
                speech::WANTED_FILES.end())
                std::abort();
            if (file.sha256 && file.sha256->size() != 64) std::abort();
        }
    } catch (const speech::ModelStoreError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string body(fuzz::as_text(data + 1, size - 1));
    if (data[0] % 2 == 0) {
        messages_reply(body);
    } else {
        model_listing(body);
    }
    return 0;
}
