/*
 * Shows alerts and file panels and waits for the user's answer. Each call runs a nested main loop
 * until the dialog closes, so other UI-thread work goes on in the meantime. An alert's answer is
 * the index of the chosen button. Both panels build a native chooser, narrow it with filter_for()
 * and pass it to run_chooser(), which returns the path, or nothing if the user cancelled.
 */
#include "platform/linux/gtk/gtk_dialogs.h"

#include <cctype>

#include "platform/linux/gtk/gobject_holder.h"

namespace tesk::platform::linux_desktop {
namespace {

// There is no default case, so compilers that check enum switches can point out a newly added
// style.
GtkMessageType message_type(Alert::Style style) {
    switch (style) {
        case Alert::Style::warning:
            return GTK_MESSAGE_WARNING;
        case Alert::Style::critical:
            return GTK_MESSAGE_ERROR;
        case Alert::Style::informational:
            break;
    }
    return GTK_MESSAGE_INFO;
}

// "*.mp3" and "*.MP3": GTK's patterns are case-sensitive, file names on
// Linux come in both.
GtkFileFilter* filter_for(const std::vector<std::string>& extensions) {
    GtkFileFilter* filter = gtk_file_filter_new();
    std::string name;
    for (const auto& extension : extensions) {
        std::string lower, upper;
        for (char c : extension) {
            lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        gtk_file_filter_add_pattern(filter, ("*." + lower).c_str());
        // An extension without letters is the same in both cases and needs one pattern.
        if (upper != lower) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
        name += (name.empty() ? "" : ", ") + lower;
    }
    gtk_file_filter_set_name(filter, name.c_str());
    return filter;
}

// Takes ownership of the chooser and releases it on every return, so callers must not touch their
// pointer afterwards.
std::optional<std::filesystem::path> run_chooser(GtkFileChooserNative* raw_chooser) {
    GObjectPtr<GtkFileChooserNative> chooser(raw_chooser);
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get())) != GTK_RESPONSE_ACCEPT)
        return std::nullopt;
    GCharPtr file(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser.get())));
    // An accepted choice can still lack a local file name, for instance a remote location; that
    // counts as no choice.
    if (!file) return std::nullopt;
    return std::filesystem::path(file.get());
}

}  // namespace

// A hidden parent counts as none, so a dialog raised while the main window is hidden stands on its
// own.
GtkWindow* GtkDialogs::visible_parent() const {
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    return parent && gtk_widget_get_visible(GTK_WIDGET(parent)) ? parent : nullptr;
}

int GtkDialogs::run_alert(const Alert& alert) {
    // The text goes through "%s" because GTK treats this argument as a printf format: a message
    // such as "50% done" would otherwise be misread.
    GtkWidget* dialog =
        gtk_message_dialog_new(visible_parent(), GTK_DIALOG_MODAL, message_type(alert.style),
                               GTK_BUTTONS_NONE, "%s", alert.message.c_str());
    if (!alert.informative_text.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 alert.informative_text.c_str());
    }
    // Titled by its headline: window lists and task switchers tell the
    // notice apart from the main window, which is titled "Tesk".
    gtk_window_set_title(GTK_WINDOW(dialog), alert.message.c_str());
    const std::vector<std::string> buttons =
        alert.buttons.empty() ? std::vector<std::string>{"OK"} : alert.buttons;
    // Response ids are the button indices; GTK lays buttons out from the
    // left, so the first (default) one is added last, at the right.
    for (size_t i = buttons.size(); i-- > 0;) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i));
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    // gtk_dialog_run() leaves the dialog in existence after the answer, so it has to be destroyed
    // here.
    gtk_widget_destroy(dialog);
    // Closing the alert by its window button or Escape is a "no".
    if (response < 0) return buttons.size() > 1 ? static_cast<int>(buttons.size()) - 1 : 0;
    return response;
}

std::optional<std::filesystem::path> GtkDialogs::save_panel(
    const std::string& suggested_name, const std::vector<std::string>& allowed_extensions) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Export Transcripts", visible_parent(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save", "_Cancel");
    auto* as_chooser = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(as_chooser, TRUE);
    gtk_file_chooser_set_create_folders(as_chooser, TRUE);
    gtk_file_chooser_set_current_name(as_chooser, suggested_name.c_str());
    if (!allowed_extensions.empty())
        gtk_file_chooser_add_filter(as_chooser, filter_for(allowed_extensions));
    auto chosen = run_chooser(chooser);
    // A name typed without the extension gets it, as the filter promised.
    if (chosen && !allowed_extensions.empty() && !chosen->has_extension()) {
        // replace_extension() adds the dot itself: "notes" with "txt" first in the list becomes
        // "notes.txt". A name that already has some extension is left as typed.
        chosen->replace_extension(allowed_extensions.front());
    }
    return chosen;
}

std::optional<std::filesystem::path> GtkDialogs::open_panel(
    const std::string& title, const std::vector<std::string>& allowed_extensions) {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), visible_parent(), GTK_FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
    if (!allowed_extensions.empty())
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter_for(allowed_extensions));
    return run_chooser(chooser);
}

}  // namespace tesk::platform::linux_desktop
