#include "platform/desktop/error_dialog.h"

#include <gtk/gtk.h>

#include <cstdlib>

namespace harkwell::desktop {

bool show_error_dialog(const std::string& title, const std::string& message) {
  if (const char* off = std::getenv("HARKWELL_NO_ERROR_DIALOG"); off && *off) return false;
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             title.c_str());
  // As text, never as markup: the message names files and keys of the user's own.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Harkwell");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

}  // namespace harkwell::desktop
