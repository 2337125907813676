// Parses an answer of the update server while its bytes arrive, so that an
// answer is never held whole: the quiet, network-free parse of
// XmlAnswer::parseDocument, fed piece by piece. The text of one element (a
// release's Base64) can be handed on as it is read instead of kept in the
// document, which then holds that element empty.
#pragma once

#include <libxml/tree.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

struct _xmlParserCtxt;

class AnswerParser {
  public:
    // Receives a piece of the streamed element's text.
    using TextSink = std::function<void(const char* text, size_t size)>;

    AnswerParser();
    ~AnswerParser();
    AnswerParser(const AnswerParser&) = delete;
    AnswerParser& operator=(const AnswerParser&) = delete;

    // The first text of the first element named `element` (what getText
    // reads: the text before any other child) goes to `sink`; the text of
    // later elements of that name is dropped, since nothing reads it.
    void StreamText(const std::string& element, TextSink sink);
    // The parse stops at the element child past `most` of the elements named
    // in `lists`, so that an over-long list is never held whole.
    void LimitEntries(std::vector<std::string> lists, size_t most);
    bool TooManyEntries() const;
    // The next bytes of the answer.
    void Feed(const char* bytes, size_t size);
    // The document, or NULL when the answer is not well-formed (or holds a
    // DOCTYPE). The caller owns it.
    xmlDocPtr Finish();

    // What the SAX callbacks need; defined in the source.
    struct State;

  private:
    _xmlParserCtxt* parser = nullptr;
    State* state = nullptr;
};
