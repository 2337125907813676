// The upgrade library's own log, apart from the host's logging library: the
// caller reads its text after a failed step. It normally lives in memory; a
// file mode exists too. Beside it lies the text of the update server's last
// error answer.
#pragma once

#include <string>

enum UpgradeLogLevel : int {
    kUpgradeLogNothing = 0,
    kUpgradeLogError = 1,
    kUpgradeLogInfo = 2,
    kUpgradeLogDebug = 3,
};

// NULL: memory mode; a path: append to that file (created mode 0644).
// 0 or 8009.
int UpgradeLogInit(const wchar_t* path);
// Wide printf format (%ls for wide text, %lc for a wide character). Written
// only when `level` is at most the set level and the log is set up; the
// message is cut to 19,999 characters.
void UpgradeLog(int level, const wchar_t* format, ...);
// Messages after this go nowhere until the next UpgradeLogInit; the memory
// text stays.
void UpgradeLogClose();
// A copy of the memory text; with `clear` the text is emptied afterwards.
std::wstring UpgradeLogText(bool clear);
void UpgradeLogClear();
// 0, or 8010 for a level outside 0-3 (the level then stays).
int UpgradeLogSetLevel(int level);

// code + " : " + message.
void SetLastServerError(const wchar_t* code, const wchar_t* message);
void SetLastServerErrorText(const wchar_t* text);
// Valid until the next change.
const wchar_t* GetLastServerErrorText();

std::wstring IntToWString(int value);
