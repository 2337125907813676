// Checks an answer of the update server against a RelaxNG schema file. The
// schema is compiled once, when the validator is made, before anything is
// sent; libxml2's messages are collected here and never printed.
#pragma once

#include <libxml/relaxng.h>

#include <string>
#include <vector>

class RelaxNGValidator {
  public:
    // Raises XMLException when the schema cannot be read or compiled.
    explicit RelaxNGValidator(const std::string& schemaPath);
    // The RelaxNG datatype libraries stay registered: other validators may
    // still use them, and libxml2's clean-up releases them once.
    ~RelaxNGValidator();
    RelaxNGValidator(const RelaxNGValidator&) = delete;
    RelaxNGValidator& operator=(const RelaxNGValidator&) = delete;

    // 0 when valid; otherwise raises XMLException with the collected errors.
    int validate(xmlDocPtr document);

    // libxml2's callbacks; `user` is the validator. A message is cut at 4096 bytes.
    static void RelaxNGErrorCallback(void* user, const char* format, ...);
    static void RelaxNGWarningCallback(void* user, const char* format, ...);

    const std::vector<std::string>& getWarnings() const { return warnings; }

  private:
    std::string JoinErrors() const;

    xmlRelaxNGValidCtxtPtr validContext = nullptr;
    xmlRelaxNGPtr schema = nullptr;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
};
