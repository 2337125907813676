// Test helpers for the host's logging: a private temporary folder and a log
// table that records what loggers send it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "host/LogOps.h"

namespace orvtest {

// Creates a uniquely named folder under the system temporary directory; if mkdtemp fails, path_
// stays empty.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "orv-host-XXXXXX").string();
        // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer.
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempFolder() {
        // The error_code overload keeps the destructor from throwing when removal fails.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }
    const std::string& Path() const { return path_; }

  private:
    std::string path_;
};

// Reads the file's bytes unchanged; a file that cannot be opened yields an empty string.
inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits on line feeds. A last line without one is still returned, and carriage returns stay in
// the text.
inline std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(path));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One call that reached a recording table.
struct LogEntry {
    std::wstring logger;
    char level;  // 'F', 'E', 'W', 'I', 'D'
    std::wstring text;
};

// A log table whose handles are logger names and whose writers record each
// call; every enabled query answers 1.
class LogRecorder {
  public:
    LogRecorder() {
        instance_ = this;
        // The lambdas capture nothing and reach the recorder through the static instance_, so the
        // most recently constructed recorder gets every call.
        ops_.create = [](const wchar_t* name, void** handle) {
            std::lock_guard<std::mutex> lock(instance_->mutex_);
            instance_->created_.push_back(name);
            *handle = new std::wstring(name);
            return 1;
        };
        ops_.destroy = [](void* handle) { delete static_cast<std::wstring*>(handle); };
        ops_.isErrorEnabled = [](void*) { return 1; };
        ops_.isInfoEnabled = [](void*) { return 1; };
        ops_.fatal = [](void* h, const wchar_t* t) { instance_->Record(h, 'F', t); };
        ops_.error = [](void* h, const wchar_t* t) { instance_->Record(h, 'E', t); };
        ops_.warn = [](void* h, const wchar_t* t) { instance_->Record(h, 'W', t); };
        ops_.info = [](void* h, const wchar_t* t) { instance_->Record(h, 'I', t); };
        ops_.debug = [](void* h, const wchar_t* t) { instance_->Record(h, 'D', t); };
    }
    ~LogRecorder() { instance_ = nullptr; }

    LogOps& Ops() { return ops_; }
    // Returns copies under the lock, so a caller can look through them while other threads go on
    // logging.
    std::vector<LogEntry> Entries() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    std::vector<std::wstring> Created() {
        std::lock_guard<std::mutex> lock(mutex_);
        return created_;
    }

  private:
    void Record(void* handle, char level, const wchar_t* text) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back({*static_cast<std::wstring*>(handle), level, text});
    }

    static inline LogRecorder* instance_ = nullptr;
    // Value-initialized, so any operation the constructor does not set stays null.
    LogOps ops_{};
    std::mutex mutex_;
    std::vector<LogEntry> entries_;
    std::vector<std::wstring> created_;
};

}  // namespace orvtest
