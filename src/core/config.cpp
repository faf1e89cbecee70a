/*
 * Works out where the user's files live and which service addresses, keys and model names apply.
 * On its first call resolved() passes paths().CONFIG_FILE and process_env to resolve_all, which
 * puts each name through resolve_value, and the result is kept until the process ends. paths() and
 * home_dir() read the environment afresh on each call instead. Callers can hand resolve_all,
 * resolve_value and debug_topic_on another EnvLookup, but the folders come from the process
 * environment.
 */
#include "core/config.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "core/json_file.h"

namespace tesk::config {
namespace fs = std::filesystem;

std::optional<std::string> process_env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool debug_topic_on(std::string_view topic, const EnvLookup& env) {
    const auto value = env(DEBUG_ENV);
    if (!value) return false;
    std::string_view rest = *value;
    while (!rest.empty()) {
        // Items match whole and byte for byte: with "audio,autocorrect" the first pass compares
        // "audio", drops six characters and then compares "autocorrect". In the last item find
        // gives npos, so substr takes all that is left.
        const size_t comma = rest.find(',');
        if (rest.substr(0, comma) == topic) return true;
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return false;
}

fs::path home_dir() {
    if (auto home = process_env("HOME"); home && !home->empty()) return *home;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

namespace {

// An XDG base directory: the variable when it holds an absolute path (the
// XDG rule: relative values are invalid), else the default under home.
fs::path xdg_dir(const char* variable, const char* default_under_home) {
    // The emptiness test must come before the index; an unset, empty or relative value falls
    // through to the default.
    if (auto value = process_env(variable); value && !value->empty() && (*value)[0] == '/') {
        return *value;
    }
    return home_dir() / default_under_home;
}

std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

}  // namespace

Paths paths() {
    Paths p;
    p.DATA_HOME = xdg_dir("XDG_DATA_HOME", ".local/share");
    p.CONFIG_HOME = xdg_dir("XDG_CONFIG_HOME", ".config");
    p.APP_SUPPORT_DIR = p.DATA_HOME / "Tesk";
    p.MODELS_DIR = p.APP_SUPPORT_DIR / "models";
    p.CONFIG_FILE = p.APP_SUPPORT_DIR / "config.json";
    p.VOCABULARY_FILE = p.APP_SUPPORT_DIR / "vocabulary.json";
    p.SETTINGS_FILE = p.APP_SUPPORT_DIR / "settings.json";
    p.LOG_DIR = xdg_dir("XDG_STATE_HOME", ".local/state") / "Tesk" / "logs";
    // Sits directly in the home directory, so the XDG variables do not move it.
    p.LOCK_FILE = home_dir() / ".tesk.lock";
    return p;
}

const std::set<std::string>& BUNDLED_MODELS() {
    static const std::set<std::string> names{"tiny.en", "small.en", "base.en"};
    return names;
}

const std::set<std::string>& DOWNLOADABLE_MODELS() {
    static const std::set<std::string> names{"large-v3", "medium.en", "base", "tiny",
                                              "small",    "turbo",     "medium"};
    return names;
}

const std::set<std::string>& VALID_MODELS() {
    // Built once from the two sets above; std::set drops a name that is in both.
    static const std::set<std::string> names = [] {
        std::set<std::string> all = BUNDLED_MODELS();
        all.insert(DOWNLOADABLE_MODELS().begin(), DOWNLOADABLE_MODELS().end());
        return all;
    }();
    return names;
}

std::string resolve_value(const fs::path& config_file, std::string_view name, const EnvLookup& env,
                          std::string_view fallback) {
    const auto document = read_json_object(config_file);
    if (document) {
        auto it = document->find(std::string(name));
        // is_string() comes first because get<std::string>() throws on a number or null; such
        // values fall through to the environment, as an empty string does.
        if (it != document->end() && it->is_string() && !it->get<std::string>().empty()) {
            return it->get<std::string>();
        }
    }
    if (auto value = env(name); value && !value->empty()) return *value;
    return std::string(fallback);
}

Resolved resolve_all(const fs::path& config_file, const EnvLookup& env) {
    // Each call reads and parses config_file again, so one resolve_all makes nine passes over it.
    auto value = [&](std::string_view name, std::string_view fallback) {
        return resolve_value(config_file, name, env, fallback);
    };
    Resolved r;
    r.ANTHROPIC_API_KEY = value("ANTHROPIC_API_KEY", "");
    r.ANTHROPIC_BASE_URL =
        without_trailing_slashes(value("ANTHROPIC_BASE_URL", TESK_DEFAULT_ANTHROPIC_BASE_URL));
    r.SUPABASE_URL = without_trailing_slashes(value("SUPABASE_URL", TESK_DEFAULT_SUPABASE_URL));
    r.SUPABASE_ANON_KEY = value("SUPABASE_ANON_KEY", TESK_DEFAULT_SUPABASE_ANON_KEY);
    r.WEBSITE_URL = without_trailing_slashes(value("WEBSITE_URL", TESK_DEFAULT_WEBSITE_URL));
    r.MODEL_HOST_URL =
        without_trailing_slashes(value("MODEL_HOST_URL", TESK_DEFAULT_MODEL_HOST_URL));
    r.DTLN_BASE_URL = without_trailing_slashes(value("DTLN_BASE_URL", TESK_DEFAULT_DTLN_BASE_URL));
    r.SYMSPELL_BASE_URL =
        without_trailing_slashes(value("SYMSPELL_BASE_URL", TESK_DEFAULT_SYMSPELL_BASE_URL));
    // Keeps its trailing slashes, unlike the other URLs here.
    r.DOWNLOAD_PAGE_URL = value("DOWNLOAD_PAGE_URL", TESK_DEFAULT_DOWNLOAD_PAGE_URL);
    return r;
}

const Resolved& resolved() {
    // Initialised once even when threads race here; later edits to the file or environment show
    // only after a restart.
    static const Resolved values = resolve_all(paths().CONFIG_FILE, process_env);
    return values;
}

}  // namespace tesk::config
