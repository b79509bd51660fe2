// Linux: GTK 3's GtkFileChooserNative (a portal dialog where one is offered, GTK's own otherwise),
// run modally with its own main loop iterations.

#include "platform/file_dialog.h"

#include <cctype>

#include <gtk/gtk.h>

#include "platform/stop_signals.h"

namespace {

bool gtk_ready() {
    // gtk_init_check may run only once per process; without a display it fails and stays failed.
    // GTK would otherwise switch the whole process to the user's locale, and from then on number
    // parsing and printing elsewhere (lyrics time tags, ImGui's fields) could expect a decimal comma.
    static const bool ready = [] {
        gtk_disable_setlocale();
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return ready;
}

// GTK 3 glob patterns are case-sensitive, so "mp3" becomes "*.[mM][pP]3".
std::string case_insensitive_pattern(const std::string& extension) {
    std::string pattern = "*.";
    for (char c : extension) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            pattern += '[';
            pattern += static_cast<char>(std::tolower(u));
            pattern += static_cast<char>(std::toupper(u));
            pattern += ']';
        } else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            pattern += '\\';
            pattern += c;
        } else {
            pattern += c;
        }
    }
    return pattern;
}

void drain_gtk_events() {
    // The dialog's window closes only once GTK has processed the pending events.
    while (gtk_events_pending()) gtk_main_iteration();
}

struct StopWatch {
    GtkNativeDialog* dialog;
    bool done = false;  // the watch has closed the dialog and removed itself
};

gboolean close_on_stop_signal(gpointer data) {
    auto* watch = static_cast<StopWatch*>(data);
    if (stop_signal() == 0) return G_SOURCE_CONTINUE;
    gtk_native_dialog_hide(watch->dialog);  // ends gtk_native_dialog_run
    watch->done = true;
    return G_SOURCE_REMOVE;
}

gboolean call_while_open(gpointer data) {
    (*static_cast<const std::function<void()>*>(data))();
    return G_SOURCE_CONTINUE;
}

}  // namespace

namespace {

// Runs the modal dialog; several files when `several` is set; a folder instead of files when
// filter is absent.
std::vector<std::filesystem::path> run_open_dialog(const FileFilter* filter, bool several,
                                                   const std::function<void()>& while_open) {
    if (!gtk_ready()) return {};

    const GtkFileChooserAction action =
        filter ? GTK_FILE_CHOOSER_ACTION_OPEN : GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, nullptr, action, nullptr, nullptr);
    if (filter) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter->name.c_str());
        for (const std::string& extension : filter->extensions)
            gtk_file_filter_add_pattern(gtk_filter, case_insensitive_pattern(extension).c_str());
        // The chooser takes ownership of the floating filter reference.
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), gtk_filter);
    }

    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), several ? TRUE : FALSE);

    // A stop request (SIGINT, SIGTERM) while the dialog is open closes it, so the program can end.
    StopWatch watch{GTK_NATIVE_DIALOG(dialog)};
    const guint watch_id = g_timeout_add(50, close_on_stop_signal, &watch);
    // The dialog's own main loop runs the window's frames too.
    const guint frames_id =
        while_open ? g_timeout_add(33, call_while_open, const_cast<std::function<void()>*>(&while_open)) : 0;
    std::vector<std::filesystem::path> chosen;
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    if (!watch.done) g_source_remove(watch_id);
    if (frames_id != 0) g_source_remove(frames_id);
    if (response == GTK_RESPONSE_ACCEPT && stop_signal() == 0) {
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* node = names; node != nullptr; node = node->next) {
            chosen.emplace_back(static_cast<const char*>(node->data));
            g_free(node->data);
        }
        g_slist_free(names);
    }
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
    drain_gtk_events();
    return chosen;
}

}  // namespace

std::optional<std::filesystem::path> open_file_dialog(const FileFilter& filter,
                                                      const std::function<void()>& while_open) {
    std::vector<std::filesystem::path> chosen = run_open_dialog(&filter, false, while_open);
    if (chosen.empty()) return std::nullopt;
    return chosen.front();
}

std::vector<std::filesystem::path> open_files_dialog(const FileFilter& filter,
                                                     const std::function<void()>& while_open) {
    return run_open_dialog(&filter, true, while_open);
}

std::optional<std::filesystem::path> open_folder_dialog(const std::function<void()>& while_open) {
    std::vector<std::filesystem::path> chosen = run_open_dialog(nullptr, false, while_open);
    if (chosen.empty()) return std::nullopt;
    return chosen.front();
}
