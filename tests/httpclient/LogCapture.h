// Logging operations that record every line in memory, so tests can check
// what the library logs (and what it must never log).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "host/LogOps.h"
#include "httpclient/HttpClientLib.h"

namespace orvtest {

struct LogLine {
    std::wstring level;
    std::wstring logger;
    std::wstring text;
};

class LogCapture {
  public:
    // Installs the recording operations through InitHttpClientLib.
    static LogCapture& Install() {
        LogCapture& capture = Instance();
        capture.Clear();
        LogOps ops{};
        ops.create = [](const wchar_t* name, void** handle) {
            *handle = new std::wstring(name);
            return 1;
        };
        ops.destroy = [](void* handle) { delete static_cast<std::wstring*>(handle); };
        ops.isFatalEnabled = ops.isErrorEnabled = ops.isWarnEnabled = ops.isInfoEnabled =
            ops.isDebugEnabled = [](void*) { return 1; };
        ops.fatal = [](void* h, const wchar_t* t) { Instance().Add(L"FATAL", h, t); };
        ops.error = [](void* h, const wchar_t* t) { Instance().Add(L"ERROR", h, t); };
        ops.warn = [](void* h, const wchar_t* t) { Instance().Add(L"WARN", h, t); };
        ops.info = [](void* h, const wchar_t* t) { Instance().Add(L"INFO", h, t); };
        ops.debug = [](void* h, const wchar_t* t) { Instance().Add(L"DEBUG", h, t); };
        ORVHttpClientLib::InitHttpClientLib(&ops, 1);
        return capture;
    }

    static LogCapture& Instance() {
        static LogCapture capture;
        return capture;
    }

    std::vector<LogLine> Lines() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex);
        lines.clear();
    }
    // True when any line's text contains `part`.
    bool Contains(const std::wstring& part, const std::wstring& level = L"") {
        for (const LogLine& line : Lines())
            if ((level.empty() || line.level == level) &&
                line.text.find(part) != std::wstring::npos)
                return true;
        return false;
    }
    std::wstring All() {
        std::wstring all;
        for (const LogLine& line : Lines())
            all += line.level + L" " + line.logger + L" - " + line.text + L"\n";
        return all;
    }

  private:
    void Add(const wchar_t* level, void* handle, const wchar_t* text) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back({level, *static_cast<std::wstring*>(handle), text});
    }
    std::mutex mutex;
    std::vector<LogLine> lines;
};

}  // namespace orvtest
