/*
 * Reads whole files and turns JSON text into objects and back, reporting read and parse failures
 * as nullopt.
 */
#include "core/json_file.h"

#include <fstream>
#include <sstream>

namespace tesk {

std::optional<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

std::optional<Json> read_json_object(const std::filesystem::path& path) {
    auto text = read_file(path);
    if (!text) return std::nullopt;
    // Without exceptions, bad input yields a discarded value, which the is_object() test rejects
    // too.
    Json document = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return std::nullopt;
    return document;
}

std::string to_state_file_form(const Json& value) {
    return value.dump(2, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

}  // namespace tesk
