/*
 * Compiles a RelaxNG schema once and checks documents against it, collecting libxml2's messages
 * into the errors and warnings lists instead of printing them. The constructor registers the two
 * static callbacks with the validator as their user pointer. validate clears both lists first, so
 * they hold only the latest check's messages. Every failure becomes an XMLException that joins the
 * collected errors.
 */
#include "upgrade/RelaxNGValidator.h"

#include <libxml/xmlerror.h>

#include <cstdarg>
#include <cstdio>

#include "upgrade/UpdateExceptions.h"

namespace {

constexpr size_t kMessageBuffer = 4096;

// vsnprintf cuts a longer message to 4095 bytes, and a negative n (a formatting failure) drops the
// message. The trailing newline is stripped because JoinErrors adds its own.
void Append(std::vector<std::string>& list, const char* format, va_list arguments) {
    char buffer[kMessageBuffer];
    int n = std::vsnprintf(buffer, sizeof buffer, format, arguments);
    if (n < 0) return;
    std::string text(buffer);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    list.push_back(text);
}

// While the schema is read, messages of the file's own parse would go to
// libxml2's default output; this sends them to the error list instead and
// puts the earlier handler back afterwards.
class CollectErrors {
  public:
    // The global handler and its context are saved before they are replaced, so the destructor
    // restores them even when the parse throws.
    explicit CollectErrors(std::vector<std::string>& list)
        : previous(xmlStructuredError), previousContext(xmlStructuredErrorContext) {
        xmlSetStructuredErrorFunc(&list, Collect);
    }
    ~CollectErrors() { xmlSetStructuredErrorFunc(previousContext, previous); }
    CollectErrors(const CollectErrors&) = delete;
    CollectErrors& operator=(const CollectErrors&) = delete;

  private:
    static void Collect(void* user, xmlErrorPtr error) {
        if (!error || !error->message) return;
        std::string text(error->message);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.size() >= kMessageBuffer) text.resize(kMessageBuffer - 1);
        static_cast<std::vector<std::string>*>(user)->push_back(text);
    }

    xmlStructuredErrorFunc previous;
    void* previousContext;
};

}  // namespace

void RelaxNGValidator::RelaxNGErrorCallback(void* user, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Append(static_cast<RelaxNGValidator*>(user)->errors, format, arguments);
    va_end(arguments);
}

void RelaxNGValidator::RelaxNGWarningCallback(void* user, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    Append(static_cast<RelaxNGValidator*>(user)->warnings, format, arguments);
    va_end(arguments);
}

RelaxNGValidator::RelaxNGValidator(const std::string& schemaPath) {
    if (xmlRelaxNGInitTypes() != 0) throw XMLException("Could not initialize RelaxNG types");
    xmlRelaxNGParserCtxtPtr parser = xmlRelaxNGNewParserCtxt(schemaPath.c_str());
    if (!parser) throw XMLException("Could not initialize RelaxNG parser");
    xmlRelaxNGSetParserErrors(parser, RelaxNGErrorCallback, RelaxNGWarningCallback, this);
    xmlRelaxNGPtr parsed;
    {
        CollectErrors collect(errors);
        parsed = xmlRelaxNGParse(parser);
    }
    // The parser context is freed before parsed is checked, so it is released on both paths.
    xmlRelaxNGFreeParserCtxt(parser);
    if (!parsed)
        throw XMLException("Specification parsing failed with following errors:\n" + JoinErrors());
    errors.clear();
    warnings.clear();
    validContext = xmlRelaxNGNewValidCtxt(parsed);
    if (!validContext) {
        // A throwing constructor runs no destructor, so parsed is freed here. schema is set only
        // once both steps have succeeded.
        xmlRelaxNGFree(parsed);
        throw XMLException("Could not create a validator from a RNG schema");
    }
    schema = parsed;
    xmlRelaxNGSetValidErrors(validContext, RelaxNGErrorCallback, RelaxNGWarningCallback, this);
}

RelaxNGValidator::~RelaxNGValidator() {
    xmlRelaxNGFreeValidCtxt(validContext);
    xmlRelaxNGFree(schema);
}

int RelaxNGValidator::validate(xmlDocPtr document) {
    errors.clear();
    warnings.clear();
    // A null document skips libxml2 and, with the lists just cleared, raises with "unspecified".
    // Any non-zero result raises too.
    if (document && xmlRelaxNGValidateDoc(validContext, document) == 0) return 0;
    throw XMLException("Response validation failed with the following errors:\n" + JoinErrors());
}

std::string RelaxNGValidator::JoinErrors() const {
    if (errors.empty()) return "unspecified";
    std::string text;
    // Each error ends with its own newline.
    for (const std::string& error : errors) text += error + "\n";
    return text;
}
