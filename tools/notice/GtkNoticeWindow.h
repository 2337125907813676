// The notice as a GTK message dialog with one OK button.
#pragma once

#include "tools/notice/UpdateNotice.h"

namespace orv::tools {

class GtkNoticeWindow : public NoticeWindow {
  public:
    // False without a display, which it reports on stderr.
    bool Show(const std::string& caption, const std::string& message) override;
};

}  // namespace orv::tools
