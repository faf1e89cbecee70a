/*
 * Keeps one custom shortcut of Tesk's in GNOME's settings, at a fixed path. install() gathers the
 * combinations that GNOME's own and the user's custom shortcuts hold, picks the first offered one
 * that is free, writes the entry and then adds its path to the list of custom shortcuts.
 * installed() goes by that list, and remove() takes the path off it and resets the entry.
 * Combinations are compared in parsed form, so that different spellings of the same keys are seen
 * to clash. create() must succeed first, because GSettings aborts the process when asked for a
 * schema that is not installed.
 */
#include "platform/linux/gnome/gnome_custom_shortcut.h"

#include <gio/gio.h>
#include <gdk/gdk.h>

#include <algorithm>

#include "core/logging.h"
#include "platform/linux/gtk/gobject_holder.h"

namespace tesk::platform::linux_desktop {
namespace {

constexpr const char* MEDIA_KEYS_SCHEMA = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* CUSTOM_SCHEMA = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";
constexpr const char* CUSTOM_LIST_KEY = "custom-keybindings";
constexpr const char* OWN_PATH = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/tesk/";
// Every schema whose keys hold GNOME's own shortcuts.
constexpr const char* SHORTCUT_SCHEMAS[] = {
    "org.gnome.desktop.wm.keybindings", "org.gnome.shell.keybindings",   "org.gnome.mutter.keybindings",
    "org.gnome.mutter.wayland.keybindings", MEDIA_KEYS_SCHEMA,
};

// Null when the schema is not installed; otherwise the caller owns a reference and must unref it.
// TRUE extends the lookup to the parent sources.
GSettingsSchema* installed_schema(const char* id) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    return source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
}

// One bit each, so that a set of modifiers compares as a single number whatever order they were
// written in.
enum Modifier : unsigned { CONTROL = 1, ALT = 2, SHIFT = 4, SUPER = 8, HYPER = 16, META = 32 };

struct Accelerator {
    guint key = 0;
    unsigned modifiers = 0;
    bool operator==(const Accelerator&) const = default;
};

// One spelling for one combination, as GNOME reads it: "<Primary>",
// "<Control>" and "<Ctrl>" alike, "Space" and "space" alike. Nullopt for
// what names no key ("" or "disabled"). No display needed, unlike GTK's
// parser.
std::optional<Accelerator> parse(const std::string& text) {
    static const std::pair<const char*, unsigned> NAMES[] = {
        {"primary", CONTROL}, {"control", CONTROL}, {"ctrl", CONTROL}, {"ctl", CONTROL}, {"alt", ALT},
        {"mod1", ALT},        {"shift", SHIFT},     {"shft", SHIFT},    {"super", SUPER}, {"mod4", SUPER},
        {"hyper", HYPER},     {"meta", META},
    };
    Accelerator accelerator;
    std::size_t at = 0;
    // Reads the leading "<...>" groups one by one. "<Shift><Ctrl>Space" gives 4 | 1 = 5 and leaves
    // "Space" as the key; "<Ctrl><Shift>space" ends up equal to it. A modifier named twice changes
    // nothing.
    while (at < text.size() && text[at] == '<') {
        const std::size_t end = text.find('>', at);
        if (end == std::string::npos) return std::nullopt;
        std::string name = text.substr(at + 1, end - at - 1);
        for (char& c : name) c = static_cast<char>(g_ascii_tolower(c));
        const auto known = std::find_if(std::begin(NAMES), std::end(NAMES),
                                        [&](const auto& entry) { return name == entry.first; });
        // An unknown modifier voids the whole text: leaving it out would turn the text into a
        // different combination.
        if (known == std::end(NAMES)) return std::nullopt;
        accelerator.modifiers |= known->second;
        at = end + 1;
    }
    const std::string key = text.substr(at);
    if (key.empty()) return std::nullopt;
    accelerator.key = gdk_keyval_from_name(key.c_str());
    // Key names are case-sensitive, but GNOME also takes "Space" for "space".
    if (accelerator.key == GDK_KEY_VoidSymbol || accelerator.key == 0) {
        gchar* lower = g_ascii_strdown(key.c_str(), -1);
        accelerator.key = gdk_keyval_from_name(lower);
        g_free(lower);
    }
    if (accelerator.key == GDK_KEY_VoidSymbol || accelerator.key == 0) return std::nullopt;
    // Letters are folded to lower case, so "<Super>A" and "<Super>a" compare equal; Shift counts
    // only as a modifier.
    accelerator.key = gdk_keyval_to_lower(accelerator.key);
    return accelerator;
}

// A shortcut key holds either one combination or an array of them. Values of other types are
// passed over, since these schemas are read whole and may hold settings that are no shortcuts.
void add_accelerators(GVariant* value, std::vector<Accelerator>& taken) {
    auto add = [&](const char* text) {
        if (const auto accelerator = parse(text)) taken.push_back(*accelerator);
    };
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        add(g_variant_get_string(value, nullptr));
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
        GVariantIter iter;
        g_variant_iter_init(&iter, value);
        // "&s" lends a pointer into the value rather than a copy, so nothing is freed here and the
        // text is parsed while the value is alive.
        const char* text = nullptr;
        while (g_variant_iter_next(&iter, "&s", &text)) add(text);
    }
}

std::vector<std::string> custom_paths(GSettings* media_keys) {
    gchar** paths = g_settings_get_strv(media_keys, CUSTOM_LIST_KEY);
    std::vector<std::string> list;
    for (gchar** path = paths; path && *path; ++path) list.emplace_back(*path);
    g_strfreev(paths);
    return list;
}

bool set_custom_paths(GSettings* media_keys, const std::vector<std::string>& list) {
    std::vector<const char*> values;
    for (const auto& path : list) values.push_back(path.c_str());
    // g_settings_set_strv() finds the end by this null. The other pointers borrow from the list,
    // which outlives the call.
    values.push_back(nullptr);
    return g_settings_set_strv(media_keys, CUSTOM_LIST_KEY, values.data());
}

// The custom shortcut schema has no path of its own: each entry is the same schema opened at a
// different path.
GObjectPtr<GSettings> custom_entry(const std::string& path) {
    return GObjectPtr<GSettings>(g_settings_new_with_path(CUSTOM_SCHEMA, path.c_str()));
}

// The combinations GNOME's shortcuts hold, Tesk's own entry aside.
std::vector<Accelerator> taken_accelerators(GSettings* media_keys) {
    std::vector<Accelerator> taken;
    for (const char* id : SHORTCUT_SCHEMAS) {
        GSettingsSchema* schema = installed_schema(id);
        // Not each GNOME release installs all of these schemas, and g_settings_new() below must
        // not be reached for one that is absent.
        if (!schema) continue;
        GObjectPtr<GSettings> settings(g_settings_new(id));
        gchar** keys = g_settings_schema_list_keys(schema);
        for (gchar** key = keys; key && *key; ++key) {
            GVariant* value = g_settings_get_value(settings.get(), *key);
            add_accelerators(value, taken);
            g_variant_unref(value);
        }
        g_strfreev(keys);
        g_settings_schema_unref(schema);
    }
    for (const auto& path : custom_paths(media_keys)) {
        // Were its own entry counted, installing again would find Tesk's present combination taken
        // and move on to another.
        if (path == OWN_PATH) continue;
        gchar* binding = g_settings_get_string(custom_entry(path).get(), "binding");
        if (const auto accelerator = parse(binding)) taken.push_back(*accelerator);
        g_free(binding);
    }
    return taken;
}

}  // namespace

std::unique_ptr<GnomeCustomShortcut> GnomeCustomShortcut::create() {
    // Both schemas are opened later without a further check, so an object exists only where both
    // are installed.
    for (const char* id : {MEDIA_KEYS_SCHEMA, CUSTOM_SCHEMA}) {
        GSettingsSchema* schema = installed_schema(id);
        if (!schema) return nullptr;
        g_settings_schema_unref(schema);
    }
    return std::unique_ptr<GnomeCustomShortcut>(new GnomeCustomShortcut());
}

std::optional<std::string> GnomeCustomShortcut::installed() {
    GObjectPtr<GSettings> media_keys(g_settings_new(MEDIA_KEYS_SCHEMA));
    const auto list = custom_paths(media_keys.get());
    // The list decides, not the entry: values may be stored at the path while GNOME is not told of
    // them.
    if (std::find(list.begin(), list.end(), OWN_PATH) == list.end()) return std::nullopt;
    gchar* binding = g_settings_get_string(custom_entry(OWN_PATH).get(), "binding");
    std::string combination = binding ? binding : "";
    g_free(binding);
    return combination;
}

std::optional<std::string> GnomeCustomShortcut::install(const std::string& name, const std::string& command,
                                                        const std::vector<std::string>& combinations) {
    GObjectPtr<GSettings> media_keys(g_settings_new(MEDIA_KEYS_SCHEMA));
    const std::vector<Accelerator> taken = taken_accelerators(media_keys.get());
    // The offered combinations are tried in the caller's order, so earlier ones are preferred. One
    // that cannot be parsed is skipped like a taken one: if "<Control>space" is held elsewhere,
    // "<Ctrl>Space" is passed over.
    const auto free = std::find_if(combinations.begin(), combinations.end(), [&](const std::string& combination) {
        const auto accelerator = parse(combination);
        return accelerator && std::find(taken.begin(), taken.end(), *accelerator) == taken.end();
    });
    if (free == combinations.end()) {
        logging::get("hotkey")->warn("Every combination for GNOME's shortcut is taken by another shortcut");
        return std::nullopt;
    }
    GObjectPtr<GSettings> entry = custom_entry(OWN_PATH);
    // The entry is filled in before its path is listed, so a listed path leads to a complete
    // shortcut. The first write refused stops the rest, and the path is then not added.
    bool written = g_settings_set_string(entry.get(), "name", name.c_str()) &&
                   g_settings_set_string(entry.get(), "command", command.c_str()) &&
                   g_settings_set_string(entry.get(), "binding", free->c_str());
    auto list = custom_paths(media_keys.get());
    // On a repeated install the path is listed already; adding it again would make a duplicate.
    if (written && std::find(list.begin(), list.end(), OWN_PATH) == list.end()) {
        list.push_back(OWN_PATH);
        written = set_custom_paths(media_keys.get(), list);
    }
    // Settings writes are queued; this waits until they have been carried out, so they are not
    // lost if the process ends soon after.
    g_settings_sync();
    if (!written) {
        logging::get("hotkey")->warn("GNOME's shortcut settings could not be written");
        return std::nullopt;
    }
    logging::get("hotkey")->info("GNOME shortcut {} runs {}", *free, command);
    return *free;
}

bool GnomeCustomShortcut::remove() {
    GObjectPtr<GSettings> media_keys(g_settings_new(MEDIA_KEYS_SCHEMA));
    auto list = custom_paths(media_keys.get());
    bool written = true;
    // Only a path that was listed needs the list written back. With none there the result stays
    // true, so removing twice is no failure.
    if (std::erase(list, std::string(OWN_PATH)) > 0) written = set_custom_paths(media_keys.get(), list);
    GObjectPtr<GSettings> entry = custom_entry(OWN_PATH);
    // Resetting clears the stored values, so no old command or combination remains at the path.
    // The result reported below is that of the list alone.
    for (const char* key : {"name", "command", "binding"}) g_settings_reset(entry.get(), key);
    g_settings_sync();
    if (written) logging::get("hotkey")->info("GNOME shortcut removed");
    return written;
}

}  // namespace tesk::platform::linux_desktop
