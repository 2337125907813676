// Pellick: after an update that replaced the browser control, tells the user
// that the browser may be started again. The host leaves the user's language
// in runIE.txt before such an update; without that file there is nothing to
// tell.
#pragma once

#include <optional>
#include <string>

namespace orv::tools {

// Exit codes. X(name, code, meaning)
#define ORV_NOTICE_EXIT_MAP(X)                                    \
    X(kNoticeDone, 0, "nothing to show, or the user confirmed")   \
    X(kNoDataRoot, 1, "the data root cannot be determined")       \
    X(kNoLanguage, 2, "runIE.txt does not start with an integer") \
    X(kNoticeNotShown, 3, "the window could not be shown or was not confirmed")

enum NoticeExitCode : int {
#define ORV_NOTICE_EXIT_ENUM(name, code, meaning) name = code,
    ORV_NOTICE_EXIT_MAP(ORV_NOTICE_EXIT_ENUM)
#undef ORV_NOTICE_EXIT_ENUM
};

// Where the notice is shown.
class NoticeWindow {
  public:
    virtual ~NoticeWindow() = default;
    // True when the user confirmed the window; false when it could not be
    // shown or ended otherwise.
    virtual bool Show(const std::string& caption, const std::string& message) = 0;
};

// ".../Orv BrenmarHost/Update/runIE.txt" below the data root.
std::string HandOffFilePath(const std::string& dataRoot);

// The integer at the start of the text, as formatted input reads one:
// leading white space, an optional sign, decimal digits.
std::optional<int> ReadLanguageIndex(const std::string& text);

// The whole run; `dataRoot` empty means it could not be determined.
int RunUpdateNotice(const std::string& dataRoot, NoticeWindow& window);

}  // namespace orv::tools
