// The upgrade log and the last server error. Lines carry the local date and
// time, the level word, the process and thread ids and the message.
#include "upgrade/UpgradeLog.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <mutex>
#include <sstream>

#include "platform/Files.h"
#include "platform/TextCodec.h"
#include "platform/Utf8.h"
#include "upgrade/UpgradeCodes.h"

namespace {

constexpr size_t kMessageBuffer = 20000;

int g_upgradeLogLevel = kUpgradeLogNothing;
std::mutex g_upgradeLogLock;
bool g_lockReady = false;  // under g_upgradeLogLock
std::wostringstream g_upgradeLogMemory;
int g_upgradeLogFile = -1;  // file mode: the open log file
bool g_upgradeLogToFile = false;
bool g_streamActive = false;
std::wstring g_lastServerError;

// The file holds code page 1250, as the log's readers expect; a character
// the code page lacks becomes '?' rather than ending the line.
// Called under g_upgradeLogLock only; the converter is opened once.
std::string ToCodePage1250(const std::wstring& text) {
    std::string out;
    // Kept for the process's life: a line logged late in its exit still converts.
    static orv::platform::TextCodec* const codec =
        new orv::platform::TextCodec("CP1250", "WCHAR_T");
    if (!codec->Usable()) {
        for (wchar_t c : text) out += (c < 0x80) ? static_cast<char>(c) : '?';
        return out;
    }
    const char* in = reinterpret_cast<const char*>(text.data());
    size_t inLeft = text.size() * sizeof(wchar_t);
    while (inLeft > 0) {
        if (codec->Convert(&in, &inLeft, out, text.size()) != EILSEQ) break;
        out += '?';
        in += sizeof(wchar_t);
        inLeft -= sizeof(wchar_t);
    }
    codec->Finish(out);
    return out;
}

const wchar_t* LevelWord(int level) {
    switch (level) {
        case kUpgradeLogError:
            return L"ERROR ";
        case kUpgradeLogInfo:
            return L"INFO  ";
        case kUpgradeLogDebug:
            return L"DEBUG ";
        default:
            return L"";
    }
}

}  // namespace

int UpgradeLogInit(const wchar_t* path) {
    std::lock_guard<std::mutex> lock(g_upgradeLogLock);
    g_lockReady = true;
    if (!path) {
        // Back in memory: a log file of an earlier set-up is not kept open.
        if (g_upgradeLogFile >= 0) {
            ::close(g_upgradeLogFile);
            g_upgradeLogFile = -1;
        }
        g_upgradeLogToFile = false;
        g_streamActive = true;
        return g_upgradeLogMemory.fail() ? kUpgrLogStream : kUpgrOk;
    }
    g_upgradeLogToFile = true;
    g_streamActive = true;
    if (g_upgradeLogFile >= 0) {
        ::close(g_upgradeLogFile);
        g_upgradeLogFile = -1;
    }
    std::string narrow;
    for (const wchar_t* p = path; *p; ++p) {
        // Never through the conversions that log.
        char bytes[4];
        narrow.append(bytes, orv::platform::PutUtf8(bytes, static_cast<unsigned>(*p)));
    }
    // Readable by others, writable only by its owner.
    g_upgradeLogFile = open(narrow.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    return g_upgradeLogFile < 0 ? kUpgrLogStream : kUpgrOk;
}

void UpgradeLog(int level, const wchar_t* format, ...) {
    if (level > g_upgradeLogLevel || !format) return;
    std::lock_guard<std::mutex> lock(g_upgradeLogLock);
    if (!g_lockReady || !g_streamActive) return;

    static wchar_t buffer[kMessageBuffer];
    va_list args;
    va_start(args, format);
    int n = vswprintf(buffer, kMessageBuffer, format, args);
    va_end(args);
    if (n < 0) buffer[kMessageBuffer - 1] = L'\0';

    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    wchar_t head[96];
    swprintf(head, 96, L"%02d.%02d.%04d %02d:%02d:%02d %ls%lu %lu ", local.tm_mday,
             local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
             LevelWord(level), static_cast<unsigned long>(getpid()),
             static_cast<unsigned long>(syscall(SYS_gettid)));

    if (g_upgradeLogToFile) {
        if (g_upgradeLogFile < 0) return;
        std::wstring line = std::wstring(head) + buffer + L"\n";
        std::string bytes = ToCodePage1250(line);
        orv::platform::WriteAll(g_upgradeLogFile, bytes.data(), bytes.size());
        return;
    }
    if (g_upgradeLogMemory.fail()) return;
    g_upgradeLogMemory << head << buffer << L'\n';
    g_upgradeLogMemory.flush();
}

void UpgradeLogClose() {
    std::lock_guard<std::mutex> lock(g_upgradeLogLock);
    if (g_upgradeLogToFile && g_upgradeLogFile >= 0) {
        ::close(g_upgradeLogFile);
        g_upgradeLogFile = -1;
    }
    g_streamActive = false;
    g_lockReady = false;
}

std::wstring UpgradeLogText(bool clear) {
    std::lock_guard<std::mutex> lock(g_upgradeLogLock);
    if (g_upgradeLogMemory.fail()) return L"Interní chyba logu.";
    std::wstring text = g_upgradeLogMemory.str();
    if (clear) g_upgradeLogMemory = std::wostringstream();
    return text;
}

void UpgradeLogClear() {
    std::lock_guard<std::mutex> lock(g_upgradeLogLock);
    g_upgradeLogMemory = std::wostringstream();
}

int UpgradeLogSetLevel(int level) {
    if (level < kUpgradeLogNothing || level > kUpgradeLogDebug) return kUpgrLogLevel;
    g_upgradeLogLevel = level;
    return kUpgrOk;
}

void SetLastServerError(const wchar_t* code, const wchar_t* message) {
    g_lastServerError = std::wstring(code ? code : L"") + L" : " + (message ? message : L"");
}

void SetLastServerErrorText(const wchar_t* text) { g_lastServerError = text ? text : L""; }

const wchar_t* GetLastServerErrorText() { return g_lastServerError.c_str(); }

std::wstring IntToWString(int value) { return std::to_wstring(value); }
