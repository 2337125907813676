// A log table for tests: its handles are logger names and its writers record
// each call, so a test can check what was logged (and what must never be).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/LogOps.h"

namespace orvtest {

// One call that reached a recording table.
struct LogEntry {
    std::wstring logger;
    char level;  // 'F', 'E', 'W', 'I', 'D'
    std::wstring text;
};

// Every enabled query answers 1. The table's entries carry no context, so
// the newest recorder alive is the one that records.
class LogRecorder {
  public:
    LogRecorder() : previous_(instance_) {
        instance_ = this;
        ops_.create = [](const wchar_t* name, void** handle) {
            if (instance_) {
                std::lock_guard<std::mutex> lock(instance_->mutex_);
                instance_->created_.push_back(name);
            }
            *handle = new std::wstring(name);
            return 1;
        };
        ops_.destroy = [](void* handle) { delete static_cast<std::wstring*>(handle); };
        ops_.isFatalEnabled = ops_.isErrorEnabled = ops_.isWarnEnabled = ops_.isInfoEnabled =
            ops_.isDebugEnabled = [](void*) { return 1; };
        ops_.fatal = [](void* h, const wchar_t* t) { Record(h, 'F', t); };
        ops_.error = [](void* h, const wchar_t* t) { Record(h, 'E', t); };
        ops_.warn = [](void* h, const wchar_t* t) { Record(h, 'W', t); };
        ops_.info = [](void* h, const wchar_t* t) { Record(h, 'I', t); };
        ops_.debug = [](void* h, const wchar_t* t) { Record(h, 'D', t); };
    }
    ~LogRecorder() { instance_ = previous_; }
    LogRecorder(const LogRecorder&) = delete;
    LogRecorder& operator=(const LogRecorder&) = delete;

    LogOps& Ops() { return ops_; }
    std::vector<LogEntry> Entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    std::vector<std::wstring> Created() {
        std::lock_guard<std::mutex> lock(mutex_);
        return created_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
    }
    // True when an entry (of `level`, when not 0) contains `part`.
    bool Contains(const std::wstring& part, char level = 0) {
        for (const LogEntry& entry : Entries())
            if ((level == 0 || entry.level == level) && entry.text.find(part) != std::wstring::npos)
                return true;
        return false;
    }
    // Every entry as "<level> <logger> - <text>" lines, for failure messages.
    std::wstring All() {
        std::wstring all;
        for (const LogEntry& entry : Entries())
            all += std::wstring(1, static_cast<wchar_t>(entry.level)) + L" " + entry.logger +
                   L" - " + entry.text + L"\n";
        return all;
    }

  private:
    // A logger that outlives every recorder (one destroyed at exit) writes nowhere.
    static void Record(void* handle, char level, const wchar_t* text) {
        if (!instance_) return;
        std::lock_guard<std::mutex> lock(instance_->mutex_);
        instance_->entries_.push_back({*static_cast<std::wstring*>(handle), level, text});
    }

    static inline LogRecorder* instance_ = nullptr;
    LogRecorder* previous_;
    LogOps ops_{};
    std::mutex mutex_;
    std::vector<LogEntry> entries_;
    std::vector<std::wstring> created_;
};

}  // namespace orvtest
