// The notice as a GTK message dialog with one OK button.
#pragma once

#include "tools/notice/UpdateNotice.h"

typedef struct _GtkWidget GtkWidget;

namespace orv::tools {

class GtkNoticeWindow : public NoticeWindow {
  public:
    // False without a display, which it reports on stderr.
    bool Show(const std::string& caption, const std::string& message) override;
    // The dialog Show runs, not yet shown: the message with the information
    // icon before it, the caption as title, one OK button.
    static GtkWidget* MakeDialog(const std::string& caption, const std::string& message);
};

}  // namespace orv::tools
