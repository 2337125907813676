// The words of the update-finished notice in the user's language.
#pragma once

#include <string>

namespace orv::tools {

struct NoticeText {
    std::string caption;
    std::string message;
};

// 0 Czech, 1 Slovak, any other index English.
const NoticeText& NoticeTextFor(int language);

}  // namespace orv::tools
