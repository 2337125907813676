// A parsed answer of the update server and XPath queries over it. Nodes are
// plain libxml2 node pointers that belong to the document.
#pragma once

#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class XmlAnswer {
  public:
    XmlAnswer() = default;
    ~XmlAnswer();
    XmlAnswer(const XmlAnswer&) = delete;
    XmlAnswer& operator=(const XmlAnswer&) = delete;

    // Takes over both; returns the number of elements (xmlXPathOrderDocElems).
    long attach(xmlDocPtr document, xmlXPathContextPtr context);

    xmlNodePtr getRoot();
    // "//X" searches the whole document, "./X" below `context`.
    std::vector<xmlNodePtr> query(const std::string& expression, xmlNodePtr context);
    // The elements named `name` in no namespace, in document order, as the
    // query "//name" finds them; up to `most` of them. A walk of the tree:
    // the query takes tens of milliseconds on a long list each time.
    std::vector<xmlNodePtr> elements(const char* name, size_t most = SIZE_MAX);
    // The child elements of `parent` named `name` in no namespace, as
    // "X/name" finds them below the one X.
    static std::vector<xmlNodePtr> childElements(xmlNodePtr parent, const char* name);
    // The element after `node` in document order, its children first; NULL
    // after the last. Only elements' children are walked.
    static xmlNodePtr nextElement(xmlNodePtr node);
    bool getAttribute(xmlNodePtr node, const std::string& name, std::string& out);
    // A text node's own text, else the text of the node's first text child,
    // without leading and trailing CR, LF, space and tab. False for a blank
    // text node and for a node without a text child.
    bool getText(xmlNodePtr node, std::string& out);
    // The same text in place, for texts too large to copy (a release in
    // Base64); valid while the answer lives.
    bool getTextView(xmlNodePtr node, std::string_view& out);
    xmlNodePtr getParent(xmlNodePtr node);
    std::vector<xmlNodePtr> getChildren(xmlNodePtr node, bool elementsOnly);
    std::string getName(xmlNodePtr node);
    bool isElement(xmlNodePtr node);
    bool isAttribute(xmlNodePtr node);
    bool isText(xmlNodePtr node);

    // Parses an answer's bytes quietly: nothing reaches stdout or stderr, no
    // network access, and a document with a DOCTYPE is refused, since no
    // answer has one and entity tricks hide there. NULL when not well-formed.
    static xmlDocPtr parseDocument(const std::string& bytes);

  private:
    xmlDocPtr document = nullptr;
    xmlXPathContextPtr context = nullptr;
};
