// A paste and typing target for the desktop tests: one GTK text view in a
// window titled by the first argument. Every change of its text is written
// to the file named by the second argument, so a test reads back what the
// widget holds.
#include <gtk/gtk.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

void write_text(GtkTextBuffer* buffer, gpointer path) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    const std::string target = static_cast<const char*>(path);
    // Written aside and renamed, so a reader never sees half a text.
    {
        std::ofstream(target + ".tmp", std::ios::binary) << text;
    }
    std::rename((target + ".tmp").c_str(), target.c_str());
    g_free(text);
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: desktop_text_window TITLE OUTPUT_FILE\n");
        return 2;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), argv[1]);
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 240);
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD);
    gtk_container_add(GTK_CONTAINER(window), view);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    g_signal_connect(buffer, "changed", G_CALLBACK(write_text), argv[2]);
    write_text(buffer, argv[2]);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
    gtk_main();
    return 0;
}
