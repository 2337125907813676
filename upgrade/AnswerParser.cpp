/*
 * Runs a libxml2 push parser whose own callbacks for elements, text, CDATA, comments and
 * processing instructions do their bookkeeping and then call libxml2's SAX2 builders, so the
 * document is still built. The bookkeeping lives in State, which each callback reaches through the
 * context's _private pointer. It moves one streamed element through Before, Inside, InText and
 * Done, and counts element children of the listed elements. StreamText and LimitEntries affect
 * only bytes fed after them. Feed pushes chunks until the parse fails, and Finish sends the
 * closing chunk and hands the built document over.
 */
#include "upgrade/AnswerParser.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>

// The settings from StreamText and LimitEntries, together with the progress of the parse through
// the streamed element and the combined count of listed children.
struct AnswerParser::State {
    std::string element;
    TextSink sink;
    // Before: the streamed element has not opened. Inside: it is open and no text has been
    // streamed. InText: its first text is arriving. Done: that text is over, and no later element
    // of the name streams again.
    enum Stage { Before, Inside, InText, Done } stage = Before;
    int depth = 0;       // of elements inside the streamed one, while Inside
    bool named = false;  // the element being closed is the streamed one
    std::vector<std::string> lists;
    size_t mostEntries = 0;
    // One counter shared by every listed element name, compared with mostEntries each time a child
    // element starts.
    size_t entries = 0;
};

namespace {

// Swallows libxml2's structured errors so that nothing is printed; a failure is still recorded in
// wellFormed.
void Silent(void*, xmlErrorPtr) {}

// The context handed to every SAX callback is the parser context, whose _private the constructor
// points at this parser's State.
AnswerParser::State& StateOf(void* context) {
    return *static_cast<AnswerParser::State*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

// Called when a DOCTYPE is read. Clearing wellFormed makes Finish return NULL, and stopping the
// parser ends the parse at once.
void RefuseDoctype(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    parser->wellFormed = 0;
    xmlStopParser(parser);
}

// Any child but text ends the first text.
void EndText(AnswerParser::State& state) {
    if (state.stage == AnswerParser::State::InText) state.stage = AnswerParser::State::Done;
}

void StartElement(void* context, const xmlChar* name, const xmlChar* prefix, const xmlChar* uri,
                  int namespaces, const xmlChar** namespaceList, int attributes, int defaulted,
                  const xmlChar** attributeList) {
    AnswerParser::State& state = StateOf(context);
    auto* parser = static_cast<xmlParserCtxtPtr>(context);
    // parser->node is still the open parent here, because the new node is only pushed by
    // xmlSAX2StartElementNs below. Example: with most = 2, the third child of a listed element
    // makes entries 3, and the parse stops before that child is built.
    if (!state.lists.empty() && parser->node && parser->node->type == XML_ELEMENT_NODE) {
        const char* parent = reinterpret_cast<const char*>(parser->node->name);
        for (const std::string& list : state.lists)
            if (list == parent && ++state.entries > state.mostEntries) {
                parser->wellFormed = 0;
                xmlStopParser(parser);
                return;
            }
    }
    // Once inside the streamed element, a child element ends text that is already streaming. If
    // nothing has streamed yet, depth counts the nesting, so text inside the child is not taken
    // for the element's own text.
    if (state.stage == AnswerParser::State::Inside || state.stage == AnswerParser::State::InText) {
        EndText(state);
        if (state.stage != AnswerParser::State::Done) ++state.depth;
    } else if (state.stage == AnswerParser::State::Before && prefix == nullptr &&
               !state.element.empty() && state.element == reinterpret_cast<const char*>(name)) {
        state.stage = AnswerParser::State::Inside;
        state.depth = 0;
    }
    xmlSAX2StartElementNs(context, name, prefix, uri, namespaces, namespaceList, attributes,
                          defaulted, attributeList);
}

// At depth 0 the streamed element itself closes, which ends streaming; otherwise one nested child
// closes.
void EndElement(void* context, const xmlChar* name, const xmlChar* prefix, const xmlChar* uri) {
    AnswerParser::State& state = StateOf(context);
    if (state.stage == AnswerParser::State::Inside || state.stage == AnswerParser::State::InText) {
        if (state.depth == 0)
            state.stage = AnswerParser::State::Done;
        else
            --state.depth;
    }
    xmlSAX2EndElementNs(context, name, prefix, uri);
}

void Characters(void* context, const xmlChar* text, int length) {
    AnswerParser::State& state = StateOf(context);
    xmlParserCtxtPtr parser = static_cast<xmlParserCtxtPtr>(context);
    // The open node is an element of the streamed name with no namespace, though not necessarily
    // the first one.
    bool inStreamed = parser->node && parser->node->name && !state.element.empty() &&
                      state.element == reinterpret_cast<const char*>(parser->node->name) &&
                      parser->node->ns == nullptr;
    // The text goes to the sink and is never passed to xmlSAX2Characters, so the element stays
    // empty in the document. A long text arrives in several calls, and each piece reaches the sink
    // in order.
    if ((state.stage == AnswerParser::State::Inside ||
         state.stage == AnswerParser::State::InText) &&
        state.depth == 0) {
        state.stage = AnswerParser::State::InText;
        state.sink(reinterpret_cast<const char*>(text), static_cast<size_t>(length));
        return;
    }
    // Text of the streamed element after its first text, and text of every later element of that
    // name, is dropped here.
    if (inStreamed) return;  // a later text of that name: nothing reads it
    xmlSAX2Characters(context, text, length);
}

// Non-text content ends the first text only when it sits directly in the streamed element. InText
// is only reached at depth 0, so content nested deeper has nothing to end.
void OtherChild(AnswerParser::State& state) {
    if (state.depth == 0) EndText(state);
}

// CDATA is never streamed: it ends the first text and is built into the tree as usual.
void CData(void* context, const xmlChar* text, int length) {
    OtherChild(StateOf(context));
    xmlSAX2CDataBlock(context, text, length);
}

void Comment(void* context, const xmlChar* text) {
    OtherChild(StateOf(context));
    xmlSAX2Comment(context, text);
}

void Instruction(void* context, const xmlChar* target, const xmlChar* data) {
    OtherChild(StateOf(context));
    xmlSAX2ProcessingInstruction(context, target, data);
}

}  // namespace

// If the context cannot be created, parser stays null: Feed then does nothing and Finish returns
// NULL.
AnswerParser::AnswerParser() : state(new State) {
    parser = xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr);
    if (!parser) return;
    // HUGE: a release's Base64 is one text far beyond libxml2's usual limit
    // (when it is not streamed); the answer's size is capped before it gets
    // here. NOBLANKS: the layout's blanks between elements would be half the
    // nodes of a long list (the blank text of an element without children
    // is kept).
    xmlCtxtUseOptions(parser, XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR |
                                  XML_PARSE_NOWARNING | XML_PARSE_NOBLANKS);
    // Both links must be in place before the first Feed, because every callback reaches its State
    // through _private.
    parser->_private = state;
    parser->sax->internalSubset = RefuseDoctype;
    parser->sax->serror = Silent;
    parser->sax->startElementNs = StartElement;
    parser->sax->endElementNs = EndElement;
    parser->sax->characters = Characters;
    parser->sax->cdataBlock = CData;
    parser->sax->comment = Comment;
    parser->sax->processingInstruction = Instruction;
}

// Frees any document that Finish did not hand over; Finish clears myDoc when it does, so the
// document is never freed twice.
AnswerParser::~AnswerParser() {
    if (parser) {
        xmlFreeDoc(parser->myDoc);
        parser->myDoc = nullptr;
        xmlFreeParserCtxt(parser);
    }
    delete state;
}

void AnswerParser::StreamText(const std::string& element, TextSink sink) {
    state->element = element;
    state->sink = std::move(sink);
}

void AnswerParser::LimitEntries(std::vector<std::string> lists, size_t most) {
    state->lists = std::move(lists);
    state->mostEntries = most;
}

// True only once a listed element got more children than allowed, which is also when the parse
// stopped.
bool AnswerParser::TooManyEntries() const {
    return !state->lists.empty() && state->entries > state->mostEntries;
}

void AnswerParser::Feed(const char* bytes, size_t size) {
    // A parse that has failed reads no further.
    if (!parser || !parser->wellFormed || parser->disableSAX) return;
    while (size > 0) {
        // xmlParseChunk takes an int size, so a large buffer goes in pieces. Example:
        // 3,000,000,000 bytes go as 1,073,741,823 twice and then 852,516,354.
        int piece = static_cast<int>(std::min<size_t>(size, INT_MAX / 2));
        xmlParseChunk(parser, bytes, piece, 0);
        bytes += piece;
        size -= static_cast<size_t>(piece);
    }
}

xmlDocPtr AnswerParser::Finish() {
    if (!parser) return nullptr;
    // The terminating chunk is sent only to a parse still running; a failed or stopped parse keeps
    // the document as it stood when it ended.
    if (parser->wellFormed && !parser->disableSAX) xmlParseChunk(parser, nullptr, 0, 1);
    // Taking myDoc and clearing it gives the caller sole ownership; a partial document from a
    // failed parse is freed here.
    xmlDocPtr document = parser->myDoc;
    parser->myDoc = nullptr;
    if (!parser->wellFormed || !document) {
        xmlFreeDoc(document);
        return nullptr;
    }
    return document;
}
