/*
 * Wraps a libxml2 document and its XPath context, read as the update server's answer. attach takes
 * over both, freeing any earlier pair, and the destructor frees the current pair; every node
 * handed out belongs to the attached document and lives only as long as it. Lookups go two ways:
 * query evaluates XPath through the shared context, while elements, childElements and nextElement
 * walk the tree by hand and match names directly. parseDocument only builds a document through
 * AnswerParser and attaches nothing.
 */
#include "upgrade/XmlAnswer.h"

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include "upgrade/AnswerParser.h"

namespace {

// Only these four characters are trimmed; other whitespace, such as a form feed, stays in the
// text.
constexpr std::string_view kTrimmed = "\r\n \t";

std::string_view Trim(std::string_view text) {
    size_t start = text.find_first_not_of(kTrimmed);
    // A text of nothing but trimmed characters gives an empty view rather than failing.
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(kTrimmed);
    return text.substr(start, end - start + 1);
}

// Installed as the context's error handler in attach, so XPath errors are dropped.
void Silent(void*, xmlErrorPtr) {}

// xmlFree is a variable of libxml2; reading it through a call keeps the
// library loadable at first use.
void FreeXmlText(xmlChar* text) {
    xmlFreeFunc release = nullptr;
    if (xmlMemGet(&release, nullptr, nullptr, nullptr) == 0 && release) release(text);
}

}  // namespace

XmlAnswer::~XmlAnswer() {
    xmlFreeDoc(document);
    xmlXPathFreeContext(context);
}

long XmlAnswer::attach(xmlDocPtr doc, xmlXPathContextPtr ctx) {
    xmlXPathInit();
    // Any earlier pair is freed first; both libxml2 free functions return at once on null, so the
    // first attach needs no check.
    xmlFreeDoc(document);
    xmlXPathFreeContext(context);
    document = doc;
    context = ctx;
    // XPath errors would otherwise go to libxml2's default output.
    if (context) context->error = Silent;
    // xmlXPathOrderDocElems numbers the elements in document order and returns their count;
    // without a document the result is 0.
    return document ? xmlXPathOrderDocElems(document) : 0;
}

xmlNodePtr XmlAnswer::getRoot() { return document ? xmlDocGetRootElement(document) : nullptr; }

std::vector<xmlNodePtr> XmlAnswer::query(const std::string& expression, xmlNodePtr node) {
    std::vector<xmlNodePtr> nodes;
    if (!context) return nodes;
    // The context node is set on the shared context at each call, so a relative expression such as
    // "./X" is evaluated from `node`.
    context->node = node;
    xmlXPathObjectPtr result =
        xmlXPathEval(reinterpret_cast<const xmlChar*>(expression.c_str()), context);
    // Only a node set is returned; a number, string or boolean result, or a failed evaluation,
    // gives an empty list.
    if (result && result->type == XPATH_NODESET && result->nodesetval) {
        xmlNodeSetPtr set = result->nodesetval;
        // The node pointers are copied before the result is freed; freeing the set leaves the
        // nodes, which the document owns.
        nodes.assign(set->nodeTab, set->nodeTab + set->nodeNr);
    }
    xmlXPathFreeObject(result);
    return nodes;
}

namespace {

// An element that a name test of XPath without a prefix matches.
bool IsNamed(xmlNodePtr node, const char* name) {
    // Requiring no namespace matches what an unprefixed XPath name test finds.
    return node->type == XML_ELEMENT_NODE && node->ns == nullptr &&
           xmlStrEqual(node->name, reinterpret_cast<const xmlChar*>(name));
}

}  // namespace

xmlNodePtr XmlAnswer::nextElement(xmlNodePtr node) {
    while (node) {
        // An element with children is entered at its first child; otherwise the walk climbs to the
        // nearest ancestor that has a next sibling, stopping at a non-element parent such as the
        // document node, so it ends after the root's last descendant.
        if (node->type == XML_ELEMENT_NODE && node->children) {
            node = node->children;
        } else {
            while (node && !node->next)
                node =
                    node->parent && node->parent->type == XML_ELEMENT_NODE ? node->parent : nullptr;
            if (node) node = node->next;
        }
        // Text, comment and other non-element nodes are stepped over until an element is reached.
        if (node && node->type == XML_ELEMENT_NODE) return node;
    }
    return nullptr;
}

std::vector<xmlNodePtr> XmlAnswer::elements(const char* name, size_t most) {
    std::vector<xmlNodePtr> found;
    // The walk starts at the root itself, so a matching root is found too, and it stops as soon as
    // `most` elements are collected.
    for (xmlNodePtr node = getRoot(); node && found.size() < most; node = nextElement(node))
        if (IsNamed(node, name)) found.push_back(node);
    return found;
}

std::vector<xmlNodePtr> XmlAnswer::childElements(xmlNodePtr parent, const char* name) {
    std::vector<xmlNodePtr> found;
    for (xmlNodePtr child = parent ? parent->children : nullptr; child; child = child->next)
        if (IsNamed(child, name)) found.push_back(child);
    return found;
}

bool XmlAnswer::getAttribute(xmlNodePtr node, const std::string& name, std::string& out) {
    const xmlChar* attribute = reinterpret_cast<const xmlChar*>(name.c_str());
    // xmlHasProp tells a missing attribute (false) apart from an empty one (true, with `out`
    // empty).
    if (!node || !xmlHasProp(node, attribute)) return false;
    xmlChar* value = xmlGetProp(node, attribute);
    out = value ? reinterpret_cast<const char*>(value) : "";
    FreeXmlText(value);
    return true;
}

bool XmlAnswer::getTextView(xmlNodePtr node, std::string_view& out) {
    // xmlIsBlankNode only reports text nodes of whitespace alone, so an element passes this test.
    if (!node || xmlIsBlankNode(node)) return false;
    xmlNodePtr text = nullptr;
    if (node->type == XML_TEXT_NODE) {
        text = node;
    } else {
        // Only the first text child is read: for "<a>x<b/>y</a>" the result is "x".
        for (xmlNodePtr child = node->children; child && !text; child = child->next)
            if (child->type == XML_TEXT_NODE) text = child;
    }
    if (!text || !text->content) return false;
    // The view points into the node's content, so it is trimmed without any copy.
    out = Trim(reinterpret_cast<const char*>(text->content));
    return true;
}

bool XmlAnswer::getText(xmlNodePtr node, std::string& out) {
    std::string_view view;
    if (!getTextView(node, view)) return false;
    out.assign(view);
    return true;
}

xmlNodePtr XmlAnswer::getParent(xmlNodePtr node) {
    // A node without a parent gives itself back, not null; null stays null.
    return node && node->parent ? node->parent : node;
}

std::vector<xmlNodePtr> XmlAnswer::getChildren(xmlNodePtr node, bool elementsOnly) {
    std::vector<xmlNodePtr> children;
    if (!node) return children;
    for (xmlNodePtr child = node->children; child; child = child->next)
        if (!elementsOnly || child->type == XML_ELEMENT_NODE) children.push_back(child);
    return children;
}

std::string XmlAnswer::getName(xmlNodePtr node) {
    if (!node || !node->name) return "";
    return std::string(Trim(reinterpret_cast<const char*>(node->name)));
}

bool XmlAnswer::isElement(xmlNodePtr node) { return node && node->type == XML_ELEMENT_NODE; }
bool XmlAnswer::isAttribute(xmlNodePtr node) { return node && node->type == XML_ATTRIBUTE_NODE; }
bool XmlAnswer::isText(xmlNodePtr node) { return node && node->type == XML_TEXT_NODE; }

xmlDocPtr XmlAnswer::parseDocument(const std::string& bytes) {
    // AnswerParser does the parsing; the bytes are fed in one call, and Finish yields the document
    // or null.
    AnswerParser parser;
    parser.Feed(bytes.data(), bytes.size());
    return parser.Finish();
}
