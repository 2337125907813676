// Failures inside a request to the update server. Each request function turns
// them into the library's result codes, so they never leave the library.
#pragma once

#include <exception>
#include <string>
#include <utility>

// The exchange with the server failed. `line` is the number of the step that
// failed; `errorNumber` the transport's own code (a CURLcode).
class HTTPSException : public std::exception {
  public:
    HTTPSException(int errorNumber, const std::string& message, int line);
    const char* what() const noexcept override { return text.c_str(); }

    std::string message;
    std::string text;
    int errorNumber = 0;
    int line = 0;
};

// The answer is not well-formed, fails its schema, or the schema cannot be used.
class XMLException : public std::exception {
  public:
    explicit XMLException(std::string text) : message(std::move(text)) {}
    const char* what() const noexcept override { return message.c_str(); }

    std::string message;
};
