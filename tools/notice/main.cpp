// Pellick reads no arguments.
#include "platform/DataFolders.h"
#include "tools/notice/GtkNoticeWindow.h"
#include "tools/notice/UpdateNotice.h"

// The data root and the run's result both pass straight through; that result becomes the process
// exit code.
int main() {
    orv::tools::GtkNoticeWindow window;
    return orv::tools::RunUpdateNotice(orv::platform::DataRootPath(), window);
}
