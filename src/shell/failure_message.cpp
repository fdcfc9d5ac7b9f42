/*
 * Reports a fatal failure on standard error and in a modal GTK error dialog, which works even when
 * no launcher window exists.
 */
#include "shell/failure_message.h"

#include <gtk/gtk.h>

#include <cstdio>

namespace torvi::shell {

bool show_failure_message(const std::string& title, const std::string& text) {
  // GTK cannot start without a display; the caller then gets false and nothing is shown.
  if (!gtk_init_check(nullptr, nullptr)) return false;
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // The dialog runs its own loop and blocks until OK is pressed or the window is closed.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the display see the window go before the process ends.
  while (gtk_events_pending()) gtk_main_iteration();
  return true;
}

void tell_failure(const std::string& sentence) {
  // Standard error is written first and flushed, so the sentence survives even when no dialog can
  // be shown.
  std::fprintf(stderr, "%s\n", sentence.c_str());
  std::fflush(stderr);
  show_failure_message(kFailureTitle, sentence);
}

}  // namespace torvi::shell
