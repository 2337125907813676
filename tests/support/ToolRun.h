// Runs a program as its own process with a given environment, stdout and
// stderr captured, bounded in time.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace orvtest {

struct ToolResult {
    int exitCode = -1;  // -1: killed or not started
    std::string output;
};

// `args` starts with the program, looked up in $PATH when it names no
// folder. A child that is still running at the deadline is killed.
ToolResult RunProgram(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env,
                      std::chrono::seconds limit = std::chrono::seconds(60));

// The same with this process's own environment.
ToolResult RunProgram(const std::vector<std::string>& args,
                      std::chrono::seconds limit = std::chrono::seconds(60));

// A companion tool takes no arguments.
inline ToolResult RunTool(const std::string& program, const std::map<std::string, std::string>& env,
                          std::chrono::seconds limit = std::chrono::seconds(60)) {
    return RunProgram({program}, env, limit);
}

// The sanitizer settings of the test, for a child built the same way; leak
// reports stay off, since GTK keeps what it allocated until the process ends.
void AddSanitizerSettings(std::map<std::string, std::string>& env);

}  // namespace orvtest
