// A paste and typing target for the desktop tests: one GTK text view in a
// window titled by the first argument, or with a third argument "password"
// a password entry, or with "slow-paste" a text view that asks for the
// clipboard only 0.6 s after the paste key, as a busy application does. Every change of its text is written to the file named
// by the second argument, so a test reads back what the widget holds.
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const bool password = argc == 4 && std::string(argv[3]) == "password";
    const bool slow_paste = argc == 4 && std::string(argv[3]) == "slow-paste";
    if (argc != 3 && !password && !slow_paste) {
        std::fprintf(stderr, "usage: desktop_text_window TITLE OUTPUT_FILE [password|slow-paste]\n");
        return 2;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argv[1]);
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 240);
    GtkWidget* view = nullptr;
    if (password) {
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
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}
