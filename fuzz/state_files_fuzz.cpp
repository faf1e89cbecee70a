// The state files Tesk reads at start: settings.json, vocabulary.json and
// auth.json. The first byte picks the file, the rest is its content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "account/auth_manager.h"
#include "core/settings.h"
#include "fuzz_support.h"
#include "speech/vocabulary.h"

namespace {

using namespace tesk;

void settings(std::string_view content) {
    const auto file = fuzz::private_home() / "settings.json";
    fuzz::write_input(file, content);
    const Settings loaded = _load_settings(file);
    for (const auto& [key, value] : _DEFAULT_SETTINGS().items()) setting_on(loaded, key.c_str(), false);
}

void vocabulary(std::string_view content) {
    // The store caches per file path: alternating two folders makes it read each input.
    static bool flip = false;
    flip = !flip;
    const auto data_home = fuzz::private_home() / (flip ? "data-a" : "data-b");
    setenv("XDG_DATA_HOME", data_home.c_str(), 1);
    std::filesystem::create_directories(data_home / "Tesk");
    fuzz::write_input(data_home / "Tesk" / "vocabulary.json", content);
    speech::get_corrections();
    speech::get_boost_terms();
    speech::get_known_words();
    speech::get_boost_prompt([](std::string_view prompt) { return prompt.size() / 4; }, 224);
}

void auth(std::string_view content) {
    account::AuthOptions options;
    options.auth_file = fuzz::private_home() / "auth.json";
    fuzz::write_input(options.auth_file, content);
    auto manager = std::make_shared<account::AuthManager>(options);
    manager->is_authenticated();
    manager->user_email();
    manager->get_auth_state();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const auto content = fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            settings(content);
            break;
        case 1:
            vocabulary(content);
            break;
        default:
            auth(content);
            break;
    }
    return 0;
}
