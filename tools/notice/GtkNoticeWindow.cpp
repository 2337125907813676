#include "tools/notice/GtkNoticeWindow.h"

#include <gtk/gtk.h>

#include <iostream>

namespace orv::tools {

namespace {

// GTK's message dialogs no longer draw their type's icon: it goes beside
// the text, where a message box has it.
void AddInformationIcon(GtkWidget* dialog) {
    GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    GtkWidget* row = gtk_widget_get_parent(text);
    if (!GTK_IS_BOX(row)) return;
    GtkWidget* icon = gtk_image_new_from_icon_name("dialog-information", GTK_ICON_SIZE_DIALOG);
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(row), icon, 0);
    gtk_widget_show(icon);
}

}  // namespace

GtkWidget* GtkNoticeWindow::MakeDialog(const std::string& caption, const std::string& message) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    // Return confirms, as in a message box whose one button is the default.
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    AddInformationIcon(dialog);
    return dialog;
}

bool GtkNoticeWindow::Show(const std::string& caption, const std::string& message) {
    if (!gtk_init_check(nullptr, nullptr)) {
        // Nothing else tells the one who ran it why the notice never came.
        std::cerr << "Pellick: cannot show the update notice: no display could be opened "
                     "(DISPLAY or WAYLAND_DISPLAY)"
                  << std::endl;
        return false;
    }
    GtkWidget* dialog = MakeDialog(caption, message);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    // A box with only an OK button gives OK however it is closed.
    return response == GTK_RESPONSE_OK || response == GTK_RESPONSE_DELETE_EVENT;
}

}  // namespace orv::tools
