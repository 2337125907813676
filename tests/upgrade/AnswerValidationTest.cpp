// Reading answers (texts, XPath from a context node) and validating them
// against the two schemas, quietly and with validators that outlive others.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "UpgradeTestSupport.h"
#include "upgrade/AnswerParser.h"
#include "upgrade/RelaxNGValidator.h"
#include "upgrade/UpdateExceptions.h"
#include "upgrade/XmlAnswer.h"

namespace {

// The trailing slash lets schema file names be appended directly.
const std::string kSchemas = ORV_SOURCE_DIR "/upgrade/RelaxNG/";

// Returns null when the text does not parse; otherwise the answer gets the document together with
// an XPath context made for it.
std::unique_ptr<XmlAnswer> Parse(const std::string& text) {
    auto answer = std::make_unique<XmlAnswer>();
    xmlDocPtr document = XmlAnswer::parseDocument(text);
    if (!document) return nullptr;
    answer->attach(document, xmlXPathNewContext(document));
    return answer;
}

// Any XMLException from validate counts as invalid; it is caught and not rethrown, so the document
// is freed on both outcomes.
bool Valid(const std::string& schema, const std::string& text) {
    RelaxNGValidator validator(kSchemas + schema);
    xmlDocPtr document = XmlAnswer::parseDocument(text);
    if (!document) return false;
    bool valid = true;
    try {
        validator.validate(document);
    } catch (const XMLException&) {
        valid = false;
    }
    xmlFreeDoc(document);
    return valid;
}

// Everything written to stdout and stderr while `run` runs.
template <typename F>
std::string Output(F run) {
    // Flushed first, so that output buffered before the capture is not written into the file.
    fflush(stdout);
    fflush(stderr);
    // mkstemp fills in the XXXXXX and opens the file, so name holds the real path afterwards.
    char name[] = "/tmp/orv-output-XXXXXX";
    int file = mkstemp(name);
    // The original descriptors are kept so they can be restored; stdout and stderr then share the
    // one file.
    int savedOut = dup(1), savedErr = dup(2);
    dup2(file, 1);
    dup2(file, 2);
    run();
    // Flushed again before restoring, so that output buffered by run still reaches the file.
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    close(savedOut);
    close(savedErr);
    close(file);
    // Read back by name, then removed.
    std::string text = orvtest::ReadFile(name);
    unlink(name);
    return text;
}

TEST(XmlAnswerTest, TextsAreTheFirstTextChildTrimmed) {
    auto answer =
        Parse("<ORV><A>  7\r\n</A><B><C/></B><D><![CDATA[cdata]]>after</D><E> </E></ORV>");
    ASSERT_TRUE(answer);
    xmlNodePtr root = answer->getRoot();
    std::string text = "unchanged";
    struct Case {
        const char* expression;
        bool found;
        const char* text;
    } cases[] = {
        {"//A", true, "7"},
        {"//B", false, "unchanged"},
        {"//D", true, "after"},  // CDATA is passed over
        {"//E", true, ""},       // blank text trims to nothing
    };
    for (const Case& c : cases) {
        text = "unchanged";
        // Each expression matches exactly one node.
        std::vector<xmlNodePtr> nodes = answer->query(c.expression, root);
        ASSERT_EQ(nodes.size(), 1u) << c.expression;
        // getText reports whether the node's first text child was found; B has only an element
        // child, so it gives false and leaves text untouched, while E's blank text gives true and
        // an empty string.
        EXPECT_EQ(answer->getText(nodes[0], text), c.found) << c.expression;
        EXPECT_EQ(text, c.text) << c.expression;
    }
    // A whitespace-only text node itself.
    xmlNodePtr blank = answer->query("//E", root)[0]->children;
    EXPECT_FALSE(answer->getText(blank, text));
    // getParent agrees with libxml2's own parent pointer.
    EXPECT_EQ(answer->getParent(root), root->parent);
}

TEST(XmlAnswerTest, DoubleSlashSearchesEverywhereAndDotSlashBelowTheNode) {
    auto answer =
        Parse("<ORV><Dir><Path>a</Path><Sub><Path>deep</Path></Sub></Dir><OK/><x><OK/></x></ORV>");
    ASSERT_TRUE(answer);
    xmlNodePtr dir = answer->query("//Dir", answer->getRoot())[0];
    xmlNodePtr sub = answer->query("//Sub", answer->getRoot())[0];
    // // ignores the context node: both OK elements are found from Sub, even the one outside it.
    EXPECT_EQ(answer->query("//OK", sub).size(), 2u);
    // ./ is relative: only Dir's own Path is found, not the one in Sub.
    std::vector<xmlNodePtr> paths = answer->query("./Path", dir);
    ASSERT_EQ(paths.size(), 1u);
    std::string text;
    answer->getText(paths[0], text);
    EXPECT_EQ(text, "a");
    EXPECT_TRUE(answer->query("./OK", dir).empty());
    // An expression that does not compile gives an empty result rather than an exception.
    EXPECT_TRUE(answer->query("((", dir).empty());  // not an expression
    std::string attribute = "unchanged";
    // A missing attribute gives false and leaves the output string as it was.
    EXPECT_FALSE(answer->getAttribute(dir, "status", attribute));
    EXPECT_EQ(attribute, "unchanged");
}

// The element's first text leaves the document as it is read, whatever
// pieces the answer arrives in; the rest of the document is as parsed whole.
TEST(AnswerParserTest, TheFirstTextOfTheStreamedElementLeavesTheDocument) {
    struct Case {
        std::string name, answer, streamed;
        bool wellFormed;
    } cases[] = {
        {"Base64 in lines (XML makes CR LF a LF)", "<R><ZIP>QUJD\r\nREVG\r\n</ZIP></R>",
         "QUJD\nREVG\n", true},
        {"a comment ends the first text", "<R><ZIP>AB<!--c-->CD</ZIP></R>", "AB", true},
        {"text after a comment and CDATA", "<R><ZIP><!--c--><![CDATA[x]]>AB</ZIP></R>", "AB", true},
        {"an entity and a second element", "<R><ZIP>A&amp;B</ZIP><ZIP>second</ZIP></R>", "A&B",
         true},
        {"a child element first", "<R><ZIP><b>in</b>after</ZIP></R>", "after", true},
        {"an empty element", "<R><ZIP/><X>kept</X></R>", "", true},
        {"a DOCTYPE", "<!DOCTYPE R><R><ZIP>x</ZIP></R>", "x", false},
        {"not closed", "<R><ZIP>x</ZIP>", "x", false},
    };
    for (const Case& c : cases) {
        // Piece sizes of 1 byte, 3 bytes and the whole answer, so that tags, entities and CR LF
        // pairs are split across Feed calls.
        for (size_t piece : {size_t{1}, size_t{3}, c.answer.size()}) {
            SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
            std::string streamed;
            AnswerParser parser;
            // The handler is registered before any Feed, and each chunk of the first ZIP text is
            // appended as it arrives.
            parser.StreamText("ZIP",
                              [&](const char* text, size_t size) { streamed.append(text, size); });
            for (size_t at = 0; at < c.answer.size(); at += piece)
                parser.Feed(c.answer.data() + at, std::min(piece, c.answer.size() - at));
            // Finish gives null when the answer is not accepted, as for the DOCTYPE and the
            // unclosed root; the streamed text is not checked then.
            xmlDocPtr document = parser.Finish();
            EXPECT_EQ(document != nullptr, c.wellFormed);
            if (!document) continue;
            EXPECT_EQ(streamed, c.streamed);
            XmlAnswer answer;
            answer.attach(document, xmlXPathNewContext(document));
            // The document keeps no text of the element, nor of a later one.
            for (xmlNodePtr zip : answer.query("//ZIP", answer.getRoot())) {
                for (xmlNodePtr child = zip->children; child; child = child->next)
                    EXPECT_NE(child->type, XML_TEXT_NODE);
            }
            // Text in other elements, such as b inside ZIP and X beside it, stays in the document.
            std::vector<xmlNodePtr> others = answer.query("//b | //X", answer.getRoot());
            for (xmlNodePtr other : others) {
                std::string text;
                EXPECT_TRUE(answer.getText(other, text));
            }
        }
    }
}

TEST(RelaxNGValidatorTest, TheSchemasAcceptTheAnswersAndRefuseOtherShapes) {
    const std::string list = "orvupgr_getfilelist_A_v1.rng", file = "orvupgr_getfile_A_v1.rng";
    // The same Response envelope and Header go around every body, so each case differs only in its
    // Body.
    auto wrap = [](const std::string& body) {
        return "<ORV><Response product_version=\"1.0\" product_name=\"ORV Upgrade\"><Header><Type "
               "version=\"1\">orv_upgrade</Type><SubType>s</SubType></Header>" +
               body + "</Response></ORV>";
    };
    const std::string entry =
        "<File><Hash>h</Hash><Path>a.dll</Path><FileSize>1</FileSize><DontTouch>no</DontTouch>"
        "</File>";
    struct Case {
        std::string schema, body;
        bool valid;
    } cases[] = {
        {list,
         "<Body status=\"ok\"><OK repo_update=\"no\"><Version>1</Version><DirList><Dir><Path>p/"
         "</Path><Location>program_folder</Location></Dir></DirList><FileList>" +
             entry + "</FileList></OK></Body>",
         true},
        {list, "<Body status=\"ok\"><OK repo_update=\"yes\"/></Body>", true},
        {list, "<Body status=\"error\"><Error><Code>42</Code></Error></Body>", true},
        {list, "<Body status=\"error\"><Error><Message>m</Message></Error></Body>", false},
        {list, "<Body status=\"maybe\"><OK/></Body>", false},
        {list, "<Body status=\"ok\"><OK/><OK/></Body>", false},
        {list,
         "<Body status=\"ok\"><OK><FileList><File><Path>a</Path></File></FileList></OK></Body>",
         false},
        {list, "<Body status=\"ok\"><OK><DirList><Dir/></DirList></OK></Body>", false},
        {list, "", false},
        {file, "<Body status=\"ok\"><OK><ZIP>UEsFBg==</ZIP></OK></Body>", true},
        {file, "<Body status=\"ok\"><OK><File>YQ==</File></OK></Body>", true},
        {file, "<Body status=\"ok\"><OK><File>YQ==</File><ZIP>YQ==</ZIP></OK></Body>", false},
        {file, "<Body status=\"error\"><Error><Message>m</Message><Code>1</Code></Error></Body>",
         true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Valid(c.schema, wrap(c.body)), c.valid) << c.schema << ": " << c.body;
}

TEST(RelaxNGValidatorTest, FailuresCarryLibxml2sMessagesAndNothingIsPrinted) {
    std::string message;
    // Everything runs inside Output, so any message libxml2 printed on its own would show up in
    // printed.
    std::string printed = Output([&] {
        try {
            RelaxNGValidator missing(kSchemas + "no-such-schema.rng");
        } catch (const XMLException& e) {
            message = e.what();
        }
        RelaxNGValidator validator(kSchemas + "orvupgr_getfile_A_v1.rng");
        xmlDocPtr document = XmlAnswer::parseDocument("<ORV><Wrong/></ORV>");
        try {
            validator.validate(document);
        } catch (const XMLException& e) {
            message += "|";
            message += e.what();
        }
        xmlFreeDoc(document);
        // A document that does not parse gives null, and it must print nothing either.
        EXPECT_EQ(XmlAnswer::parseDocument("<ORV><unclosed></ORV>"), nullptr);
    });
    EXPECT_EQ(printed, "");
    std::string first = "Specification parsing failed with following errors:\n";
    std::string second = "|Response validation failed with the following errors:\n";
    ASSERT_EQ(message.compare(0, first.size(), first), 0) << message;
    size_t bar = message.find('|');
    ASSERT_NE(bar, std::string::npos);
    // The bar lies beyond the first heading, so libxml2's reason follows that heading.
    EXPECT_GT(bar, first.size());  // the reason is given, not just the heading
    EXPECT_EQ(message.compare(bar, second.size(), second), 0) << message;
    EXPECT_GT(message.size(), bar + second.size());
    // The messages end with a newline.
    EXPECT_EQ(message.back(), '\n');
}

TEST(RelaxNGValidatorTest, OneValidatorsEndLeavesTheDatatypesOfOthersInPlace) {
    orvtest::TempFolder tree;
    orvtest::WriteFile(tree.File("typed.rng"),
                       "<element name=\"n\" xmlns=\"http://relaxng.org/ns/structure/1.0\" "
                       "datatypeLibrary=\"http://www.w3.org/2001/XMLSchema-datatypes\"><data "
                       "type=\"integer\"/></element>");
    // Two validators of the same schema: destroying one must leave the other still able to check
    // the integer datatype, so "12" passes with 0 and "twelve" throws.
    RelaxNGValidator kept(tree.File("typed.rng"));
    { RelaxNGValidator ended(tree.File("typed.rng")); }
    xmlDocPtr good = XmlAnswer::parseDocument("<n>12</n>");
    xmlDocPtr bad = XmlAnswer::parseDocument("<n>twelve</n>");
    EXPECT_EQ(kept.validate(good), 0);
    EXPECT_THROW(kept.validate(bad), XMLException);
    xmlFreeDoc(good);
    xmlFreeDoc(bad);
}

}  // namespace
