// A paste and typing target for the desktop tests: one GTK text view in a
// window titled by the first argument, or with a third argument "password"
// a password entry, with "form" two entries one above the other, each
// filling half the window, or with "slow-paste" a text view that asks for the
// clipboard only 0.6 s after the paste key, as a busy application does, or
// with "keys" a text view that also appends each key press it receives, with
// the modifiers it came with ("Control+v"), to the output file's name plus
// ".keys". Every change of its text is written to the file named by the
// second argument (a form's entries on a line each), so a test reads back
// what the widgets hold.
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

namespace {

void write_file(const std::string& target, const char* text) {
    // Written aside and renamed, so a reader never sees half a text.
    {
        std::ofstream(target + ".tmp", std::ios::binary) << text;
    }
    std::rename((target + ".tmp").c_str(), target.c_str());
}

void write_text(GtkTextBuffer* buffer, gpointer path) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    write_file(static_cast<const char*>(path), text);
    g_free(text);
}

void write_entry(GtkEditable* entry, gpointer path) {
    write_file(static_cast<const char*>(path), gtk_entry_get_text(GTK_ENTRY(entry)));
}

void insert_text(GtkClipboard*, const gchar* text, gpointer view) {
    if (text) gtk_text_buffer_insert_at_cursor(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), text, -1);
}

gboolean paste_now(gpointer view) {
    gtk_clipboard_request_text(gtk_widget_get_clipboard(GTK_WIDGET(view), GDK_SELECTION_CLIPBOARD), insert_text,
                               view);
    return G_SOURCE_REMOVE;
}

void paste_later(GtkTextView* view, gpointer) {
    g_signal_stop_emission_by_name(view, "paste-clipboard");
    g_timeout_add(600, paste_now, view);
}

// "Control+Alt+v": the modifiers a key press came with, then its key.
gboolean log_key(GtkWidget*, GdkEventKey* event, gpointer path) {
    std::string line;
    const std::pair<GdkModifierType, const char*> modifiers[] = {
        {GDK_CONTROL_MASK, "Control"}, {GDK_SHIFT_MASK, "Shift"}, {GDK_MOD1_MASK, "Alt"}, {GDK_SUPER_MASK, "Super"}};
    for (const auto& [mask, name] : modifiers) {
        if (event->state & mask) line += std::string(name) + "+";
    }
    const gchar* key = gdk_keyval_name(gdk_keyval_to_lower(event->keyval));
    std::ofstream(static_cast<const char*>(path), std::ios::app) << line << (key ? key : "?") << "\n";
    return FALSE;
}

struct Form {
    GtkWidget* first;
    GtkWidget* second;
    const char* path;
};

void write_form(GtkEditable*, gpointer data) {
    const auto* form = static_cast<const Form*>(data);
    const std::string text = std::string(gtk_entry_get_text(GTK_ENTRY(form->first))) + "\n" +
                             gtk_entry_get_text(GTK_ENTRY(form->second));
    write_file(form->path, text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const std::string kind = argc == 4 ? argv[3] : "";
    const bool password = kind == "password";
    const bool form = kind == "form";
    const bool slow_paste = kind == "slow-paste";
    const bool keys = kind == "keys";
    if (argc != 3 && !password && !form && !slow_paste && !keys) {
        std::fprintf(stderr, "usage: desktop_text_window TITLE OUTPUT_FILE [password|form|slow-paste|keys]\n");
        return 2;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argv[1]);
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 240);
    GtkWidget* view = nullptr;
    Form fields{};
    if (form) {
        view = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_set_homogeneous(GTK_BOX(view), TRUE);
        fields = {gtk_entry_new(), gtk_entry_new(), argv[2]};
        for (GtkWidget* entry : {fields.first, fields.second}) {
            gtk_box_pack_start(GTK_BOX(view), entry, TRUE, TRUE, 0);
            g_signal_connect(entry, "changed", G_CALLBACK(write_form), &fields);
        }
        write_form(nullptr, &fields);
    } else if (password) {
        view = gtk_entry_new();
        gtk_entry_set_visibility(GTK_ENTRY(view), FALSE);
        gtk_entry_set_input_purpose(GTK_ENTRY(view), GTK_INPUT_PURPOSE_PASSWORD);
        g_signal_connect(view, "changed", G_CALLBACK(write_entry), argv[2]);
        write_entry(GTK_EDITABLE(view), argv[2]);
    } else {
        view = gtk_text_view_new();
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD);
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
        g_signal_connect(buffer, "changed", G_CALLBACK(write_text), argv[2]);
        write_text(buffer, argv[2]);
        if (slow_paste) g_signal_connect(view, "paste-clipboard", G_CALLBACK(paste_later), nullptr);
        if (keys) {
            static const std::string keys_path = std::string(argv[2]) + ".keys";
            g_signal_connect(view, "key-press-event", G_CALLBACK(log_key), const_cast<char*>(keys_path.c_str()));
        }
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(form ? fields.first : view);
    gtk_main();
    return 0;
}
