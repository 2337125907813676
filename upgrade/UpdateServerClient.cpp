/*
 * Builds XML requests for the update server, posts them, validates each answer against a RelaxNG
 * schema and reads the answer into a file list, one file's bytes or a zip of several files. Each
 * public method builds its document through BuildRequest and RequestDocument, then calls Exchange.
 * Exchange sets up a RequestPoster, sends the request, validates the answer, calls a reader lambda
 * and turns exceptions into library codes. Every reader checks the shared status part with
 * ReadStatus before reading its own part. Downloads decode Base64 into a Base64Stream while the
 * answer arrives, through a text sink installed before posting, so the reader only finishes and
 * checks the decoded bytes.
 */
#include "upgrade/UpdateServerClient.h"

#include <libxml/xmlwriter.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/ZipArchive.h"
#include "upgrade/RelaxNGValidator.h"
#include "upgrade/UpdateExceptions.h"
#include "upgrade/UpgradeCodes.h"
#include "upgrade/UpgradeFileUtils.h"
#include "upgrade/UpgradeLog.h"

namespace {

// Schema file names, appended to the configured RelaxNG folder in Exchange; the list answer is
// validated with the first, both download answers with the second.
constexpr char kFileListSchema[] = "orvupgr_getfilelist_A_v1.rng";
constexpr char kFileSchema[] = "orvupgr_getfile_A_v1.rng";
// More parts than any version has; a longer text is not a version.
constexpr size_t kMaxVersionParts = 32;

// libxml2 takes unsigned char strings; this reinterprets a C string in place, without copying.
const xmlChar* X(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// Any other code is sent as "unknown" in the request's Location text.
const char* LocationText(int32_t location) {
    switch (location) {
        case kLocationProgramFolder:
            return "program_folder";
        case kLocationSystemFolder:
            return "system_folder";
        case kLocationSystemFolderCom:
            return "system_folder_com";
        default:
            return "unknown";
    }
}

// The inverse of LocationText; unrecognised text gives kLocationUnknown rather than a failure, so
// ReadEntry accepts such entries.
int32_t LocationCode(std::string_view text) {
    if (text == "program_folder") return kLocationProgramFolder;
    if (text == "system_folder") return kLocationSystemFolder;
    if (text == "system_folder_com") return kLocationSystemFolderCom;
    return kLocationUnknown;
}

// One request document on an XML writer. After the first call that fails,
// the rest do nothing and failed() tells.
class RequestDocument {
  public:
    // If either allocation fails, writer stays null; ready() reports that, and BuildRequest
    // returns before any step writes through it.
    RequestDocument() {
        buffer = xmlBufferCreate();
        writer = buffer ? xmlNewTextWriterMemory(buffer, 0) : nullptr;
    }
    // Close frees the writer and nulls it, so after a Close the destructor frees only the buffer.
    ~RequestDocument() {
        if (writer) xmlFreeTextWriter(writer);
        if (buffer) xmlBufferFree(buffer);
    }
    RequestDocument(const RequestDocument&) = delete;
    RequestDocument& operator=(const RequestDocument&) = delete;

    bool ready() const { return writer != nullptr; }
    bool failed() const { return !ok; }

    // Each writing call passes libxml's result to Step, which latches the first failure into ok.
    void Start(const char* name) { Step(xmlTextWriterStartElement(writer, X(name))); }
    void End() { Step(xmlTextWriterEndElement(writer)); }
    void Attribute(const char* name, const char* value) {
        Step(xmlTextWriterWriteAttribute(writer, X(name), X(value)));
    }
    void Text(const char* text) { Step(xmlTextWriterWriteString(writer, X(text))); }
    void Element(const char* name, const std::string& text) {
        Step(xmlTextWriterWriteElement(writer, X(name), X(text.c_str())));
    }

    // The header every request carries, up to the opened Body.
    void Open(Config* config, const char* subType) {
        Step(xmlTextWriterSetIndent(writer, 1));
        Step(xmlTextWriterSetIndentString(writer, X("  ")));
        Step(xmlTextWriterStartDocument(writer, "1.0", "utf-8", nullptr));
        Start("ORV");
        Start("Request");
        Attribute("product_version", "1.0");
        Attribute("product_name", "ORV Upgrade");
        Start("Header");
        Start("Type");
        Attribute("version", "1");
        Text("orv_upgrade");
        End();
        Element("SubType", subType);
        Element("ClientApp", config->getClientApp());
        Element("DistroID", config->getDistroID());
        End();
        Start("Body");
    }

    // Closes Body and the document; the text as it is sent.
    std::string Close() {
        // Three End calls close Body, Request and ORV, in that order.
        End();
        End();
        End();
        Step(xmlTextWriterEndDocument(writer));
        // The writer is freed and nulled before the buffer is read, so the destructor does not
        // free it a second time.
        xmlFreeTextWriter(writer);
        writer = nullptr;
        // After any failed step the empty string is returned; BuildRequest then sees failed() and
        // returns kUpgrRequestBuild.
        if (!ok) return {};
        return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer)),
                           static_cast<size_t>(xmlBufferLength(buffer)));
    }

  private:
    // Only negative results count as failures, so zero or positive results keep ok as it is.
    void Step(int result) {
        if (ok && result < 0) ok = false;
    }

    xmlBufferPtr buffer = nullptr;
    xmlTextWriterPtr writer = nullptr;
    bool ok = true;
};

// A file's Location and Path; 0 or 8019.
int WriteFile(RequestDocument& document, const FileItem& item) {
    // The path is sent with forward slashes as UTF-8. A conversion failure returns before File is
    // started, so no half-written element is left open.
    std::string path;
    int result = WideToUtf8(ToForwardSlashes(item.path), path);
    if (result != kUpgrOk) return result;
    document.Start("File");
    document.Element("Location", LocationText(item.location));
    document.Element("Path", path);
    document.End();
    return kUpgrOk;
}

// Builds the document with `body` writing inside Body; 0, 8016 or 8019.
int BuildRequest(const wchar_t* fn, Config* config, const char* subType,
                 const std::function<int(RequestDocument&)>& body, std::string& out) {
    // The body callback may return early with its own code, leaving elements open; the document is
    // then discarded by the destructor without Close.
    RequestDocument document;
    if (!document.ready()) {
        UpgradeLog(kUpgradeLogError, L"%ls: Chyba pøi inicializaci XML popisovaèe.", fn);
        return kUpgrRequestBuild;
    }
    document.Open(config, subType);
    int result = body(document);
    if (result != kUpgrOk) return result;
    // Close runs even after an earlier failed step; failed() is checked only afterwards.
    out = document.Close();
    if (document.failed()) {
        UpgradeLog(kUpgradeLogError, L"%ls: Nepodaøilo se sestavit žádost", fn);
        return kUpgrRequestBuild;
    }
    return kUpgrOk;
}

// A getfile request: one File with zip "no", else a FileList of all the items.
int BuildDownloadRequest(const wchar_t* fn, Config* config, bool zip,
                         const std::vector<const FileItem*>& items, std::string& out) {
    // With zip false the items' File elements sit directly under DownloadRequest, and GetFile
    // passes exactly one item; with zip true they are wrapped in a FileList.
    return BuildRequest(
        fn, config, "getfile",
        [&](RequestDocument& document) {
            document.Start("DownloadRequest");
            document.Attribute("zip", zip ? "yes" : "no");
            if (zip) document.Start("FileList");
            for (const FileItem* item : items) {
                int written = WriteFile(document, *item);
                if (written != kUpgrOk) return written;
            }
            if (zip) document.End();
            document.End();
            return int{kUpgrOk};
        },
        out);
}

// The exception text is taken as UTF-8; when it cannot be converted, the log shows "?".
std::wstring WideWhat(const std::exception& e) {
    std::wstring text;
    if (Utf8ToWide(e.what(), text) != kUpgrOk) text = L"?";
    return text;
}

// Posts the request, validates the answer and lets `read` read it. Transport
// and answer failures become the library's codes here.
// `prepare` sets the poster's limits for this exchange before it is sent.
int Exchange(const wchar_t* fn, Config* config, RequestPoster::ProgressFunction progress,
             const std::string& request, const char* schema,
             const std::function<int(XmlAnswer&)>& read,
             const std::function<void(RequestPoster&)>& prepare) {
    // The poster is built and prepared outside the try, so anything they throw is not turned into
    // a code here.
    RequestPoster poster(config->getAddress(), config->getAgentName());
    prepare(poster);
    try {
        // The schema path is the configured RelaxNG folder text directly followed by the schema
        // file name.
        RelaxNGValidator validator(config->getRelaxNGPath() + schema);
        poster.post(request, validator, progress);
        // read runs only after post has returned, and its return value becomes the exchange's
        // result.
        return read(poster.getAnswer());
    } catch (const HTTPSException& e) {
        UpgradeLog(kUpgradeLogError, L"%ls: Nastala vyjímka v HTTP(S) komunikaci: %ls.", fn,
                   WideWhat(e).c_str());
        return kUpgrTransport;
    } catch (const XMLException& e) {
        UpgradeLog(kUpgradeLogError, L"%ls: Nastala vyjímka ve validaci XML odpovìdi: %ls.", fn,
                   WideWhat(e).c_str());
        return kUpgrInvalidAnswer;
    } catch (const std::exception& e) {
        UpgradeLog(kUpgradeLogError, L"%ls: Nastala neidentifikovatelná vyjímka: %s.", fn,
                   e.what());
        return kUpgrRequestOther;
    }
}

// Runs the XPath expression relative to `from` and keeps only the first match, or null when
// nothing matches.
xmlNodePtr First(XmlAnswer& answer, const char* expression, xmlNodePtr from) {
    std::vector<xmlNodePtr> nodes = answer.query(expression, from);
    return nodes.empty() ? nullptr : nodes.front();
}

// The first child element named `name`, as "./name" finds it; a list's
// entries are read this way, since an XPath query for each of a few hundred
// thousand entries would take seconds.
xmlNodePtr Child(xmlNodePtr from, const char* name) {
    // Only direct children are looked at, with text and comment nodes skipped; a null `from` gives
    // null.
    for (xmlNodePtr child = from ? from->children : nullptr; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE && xmlStrEqual(child->name, X(name))) return child;
    return nullptr;
}

// The text of the child element `name`, else `fallback`; in place, valid
// while the answer lives.
std::string_view ChildText(XmlAnswer& answer, xmlNodePtr from, const char* name,
                           std::string_view fallback, bool* present = nullptr) {
    // `present` tells a missing element from one whose text equals the fallback, which ReadEntry
    // needs for Path and ReadFileEntry for Hash and FileSize.
    xmlNodePtr node = Child(from, name);
    if (present) *present = node != nullptr;
    std::string_view text = fallback;
    if (node) answer.getTextView(node, text);
    return text;
}

// The part every answer shares: its status, maintenance and error answers.
// kUpgrOk means an ok answer whose own part is to be read.
int ReadStatus(const wchar_t* fn, XmlAnswer& answer) {
    // Only the first Body is looked at. Without one, status stays empty and the answer falls
    // through to the invalid-status branch.
    std::vector<xmlNodePtr> bodies = answer.elements("Body", 1);
    xmlNodePtr body = bodies.empty() ? nullptr : bodies.front();
    std::string status;
    if (body) answer.getAttribute(body, "status", status);
    if (status == "ok") {
        // Asking for up to two OK elements is enough to tell exactly one from several.
        std::vector<xmlNodePtr> ok = answer.elements("OK", 2);
        if (ok.size() != 1) {
            UpgradeLog(kUpgradeLogError, L"%ls: Odpovìï neobsahuje element OK.", fn);
            return kUpgrInvalidAnswer;
        }
        std::string maintained;
        // A repo_update of "yes" means the repository is in maintenance, and the answer's own part
        // is then not read.
        if (answer.getAttribute(ok.front(), "repo_update", maintained) && maintained == "yes") {
            UpgradeLog(kUpgradeLogInfo, L"%ls: Probíhá údržba repozitáøe.", fn);
            return kUpgrMaintenance;
        }
        return kUpgrOk;
    }
    if (status == "error") {
        // A missing Code gives "unknown" and a missing Message "unspecified"; Message is looked up
        // among the children of Code's parent.
        xmlNodePtr code = First(answer, "./Error/Code", body);
        std::string codeText = "unknown";
        if (code) answer.getText(code, codeText);
        std::string messageText =
            code ? std::string(ChildText(answer, answer.getParent(code), "Message", "unspecified"))
                 : "unspecified";
        std::wstring wideCode, wideMessage;
        int result = Utf8ToWide(codeText, wideCode);
        if (result == kUpgrOk) result = Utf8ToWide(messageText, wideMessage);
        // Text that cannot be converted from UTF-8 returns the conversion's code, without
        // recording the server error.
        if (result != kUpgrOk) return result;
        SetLastServerError(wideCode.c_str(), wideMessage.c_str());
        UpgradeLog(kUpgradeLogError, L"%ls: Server vrátil chybovou odpovìï %ls : %ls", fn,
                   wideCode.c_str(), wideMessage.c_str());
        return kUpgrServerError;
    }
    // Neither ok nor error: reading on would take an empty list for a release.
    std::wstring wideStatus;
    // The conversion result is ignored because wideStatus only feeds the log line.
    Utf8ToWide(status, wideStatus);
    UpgradeLog(kUpgradeLogError, L"%ls: Odpoved ma neplatny stav \"%ls\".", fn, wideStatus.c_str());
    return kUpgrInvalidAnswer;
}

// Numbers separated by single characters: "3.1.1.2" gives 3, 1, 1, 2 and
// "3.1.x" gives 3, 1. False when the text has more parts than a version.
bool ReadVersion(const std::string& text, std::vector<unsigned int>& out) {
    // Traced for "3.1.x": it reads 3 and skips '.', then reads 1 and skips '.'; 'x' is not a
    // digit, so it returns true with 3, 1. For "3..1" it stops at the second '.' and gives only 3.
    // Blanks are allowed around each number.
    size_t at = 0;
    size_t parts = 0;
    auto skipBlanks = [&] {
        while (at < text.size() &&
               (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
            ++at;
    };
    while (true) {
        skipBlanks();
        if (at >= text.size() || text[at] < '0' || text[at] > '9') return true;
        unsigned long long value = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            value = value * 10 + static_cast<unsigned>(text[at++] - '0');
            // A part above UINT_MAX stops reading with true, keeping the earlier parts but not
            // this one; "4.99999999999" gives only 4.
            if (value > UINT_MAX) return true;  // cannot be read as a number
        }
        // The 33rd part returns false with 32 parts already in `out`; ReadAnswerVersion then
        // rejects the answer.
        if (++parts > kMaxVersionParts) return false;
        out.push_back(static_cast<unsigned int>(value));
        skipBlanks();
        if (at >= text.size()) return true;
        ++at;  // the separator
    }
}

// An unsigned decimal number at the start of the text, after blanks.
bool ReadSize(std::string_view text, uint32_t& out) {
    // Digits stop at the first non-digit, so "12kB" reads 12. A value above UINT32_MAX such as
    // "4294967296" fails rather than wrapping.
    size_t at = text.find_first_not_of(" \t\r\n");
    if (at == std::string_view::npos || text[at] < '0' || text[at] > '9') return false;
    uint64_t value = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        value = value * 10 + static_cast<unsigned>(text[at] - '0');
        if (value > UINT32_MAX) return false;
    }
    out = static_cast<uint32_t>(value);
    return true;
}

// The location, state and path an entry of the list gives; 0, 8017 or 8019.
int ReadEntry(XmlAnswer& answer, xmlNodePtr node, const wchar_t* kind, const wchar_t* kindOf,
              int index, int32_t& location, int32_t& state, std::wstring& path) {
    // Location defaults to program_folder and DontTouch to no when they are absent; DontTouch is
    // accepted only in program_folder.
    std::string_view locationText = ChildText(answer, node, "Location", "program_folder");
    std::string_view dontTouch = ChildText(answer, node, "DontTouch", "no");
    if (dontTouch == "yes" && locationText != "program_folder") {
        UpgradeLog(kUpgradeLogError,
                   L"GetFileList: Pøíznak DontTouch nastaven pro %ls mimo program_folder.", kind);
        return kUpgrInvalidAnswer;
    }
    bool hasPath = false;
    std::string_view pathText = ChildText(answer, node, "Path", "", &hasPath);
    if (!hasPath) {
        UpgradeLog(kUpgradeLogError, L"GetFileList: Chybí cesta spravovaného %ls %d.", kindOf,
                   index);
        return kUpgrInvalidAnswer;
    }
    std::wstring wide;
    // The path is converted and checked while it still has the server's separators; the staging
    // layout check also depends on the location.
    int result = Utf8ToWide(pathText, wide);
    if (result != kUpgrOk) return result;
    // The path is joined below the program and staging folders later on.
    if (!IsSafeRelativePath(wide)) {
        UpgradeLog(kUpgradeLogError, L"GetFileList: Neplatna cesta spravovaneho %ls \"%ls\".",
                   kindOf, wide.c_str());
        return kUpgrInvalidAnswer;
    }
    // Unknown location text becomes kLocationUnknown here without failing.
    location = LocationCode(locationText);
    if (IsStagingLayoutPath(location, wide)) {
        UpgradeLog(kUpgradeLogError,
                   L"GetFileList: Cesta spravovaneho %ls \"%ls\" patri rozvrzeni aktualizace.",
                   kindOf, wide.c_str());
        return kUpgrInvalidAnswer;
    }
    // Each entry read here is either don't-touch or server-only; the merger later gives each entry
    // its final state.
    state = dontTouch == "yes" ? kStateDontTouch : kStateServerOnly;
    path = std::move(wide);
    // Stored with backslashes, the form ReadZip compares archive names against and WriteFile turns
    // back into forward slashes.
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return kUpgrOk;
}

// A file entry of the list: its place, state, path, digest and size; 0,
// 8011, 8012, 8017 or 8019.
int ReadFileEntry(XmlAnswer& answer, xmlNodePtr node, int index, FileItem& file) {
    // On failure the item may be partly filled; ReadFiles then removes it.
    int result =
        ReadEntry(answer, node, L"soubor", L"souboru", index, file.location, file.state, file.path);
    if (result != kUpgrOk) return result;
    bool hasHash = false, hasSize = false;
    std::string_view hashText = ChildText(answer, node, "Hash", "", &hasHash);
    if (!hasHash) {
        UpgradeLog(kUpgradeLogError, L"GetFileList: Chybí hash spravovaného souboru \"%ls\".",
                   file.path.c_str());
        return kUpgrInvalidAnswer;
    }
    std::string_view sizeText = ChildText(answer, node, "FileSize", "", &hasSize);
    if (!hasSize) {
        UpgradeLog(kUpgradeLogError, L"GetFileList: Chybí velikost spravovaného souboru \"%ls\".",
                   file.path.c_str());
        return kUpgrInvalidAnswer;
    }
    // The size is checked before the hash is parsed, and a hash failure returns loadFromString's
    // own code.
    if (!ReadSize(sizeText, file.size)) {
        UpgradeLog(kUpgradeLogError,
                   L"GetFileList: Neplatná velikost spravovaného souboru \"%ls\".",
                   file.path.c_str());
        return kUpgrInvalidAnswer;
    }
    result = file.hash.loadFromString(std::string(hashText));
    if (result != kUpgrOk) {
        UpgradeLog(kUpgradeLogError, L"Nepodaøilo se naèíst hash spravovaného souboru \"%ls\".",
                   file.path.c_str());
    }
    return result;
}

// The release's version, from the answer's first Version; 0 or 8017.
int ReadAnswerVersion(XmlAnswer& answer, std::vector<unsigned int>& version) {
    // Only the first Version anywhere in the answer is read.
    std::vector<xmlNodePtr> versions = answer.elements("Version", 1);
    if (versions.empty()) {
        UpgradeLog(kUpgradeLogError, L"GetFileList: Odpovìï neobsahuje element Version.");
        return kUpgrInvalidAnswer;
    }
    std::string versionText;
    answer.getText(versions.front(), versionText);
    // A text with no leading number gives an empty version and still succeeds; only too many parts
    // fail.
    if (!ReadVersion(versionText, version)) {
        UpgradeLog(kUpgradeLogError, L"GetFileList: Neplatna verze v odpovedi.");
        return kUpgrInvalidAnswer;
    }
    return kUpgrOk;
}

// The managed folders of the DirList; 0 or the first failing entry's code.
int ReadFolders(XmlAnswer& answer, xmlNodePtr dirList, UpdateFileList& list) {
    std::vector<xmlNodePtr> dirs = XmlAnswer::childElements(dirList, "Dir");
    list.folders.reserve(list.folders.size() + dirs.size());
    for (size_t i = 0; i < dirs.size(); ++i) {
        DirItem dir;
        int result = ReadEntry(answer, dirs[i], L"složku", L"adresáøe", static_cast<int>(i),
                               dir.location, dir.state, dir.path);
        if (result != kUpgrOk) return result;
        // A failing Dir aborts the read, and folders read before it stay appended to the list.
        list.folders.push_back(std::move(dir));
        UpgradeLog(kUpgradeLogDebug, L"GetFileList: Adresáø \"%ls\" pøidán do filelistu.",
                   list.folders.back().path.c_str());
    }
    return kUpgrOk;
}

// The managed files of the FileList, at least one; 0 or the first failing
// entry's code.
int ReadFiles(XmlAnswer& answer, xmlNodePtr fileList, UpdateFileList& list) {
    std::vector<xmlNodePtr> files = XmlAnswer::childElements(fileList, "File");
    if (files.empty()) {
        UpgradeLog(kUpgradeLogError, L"GetFileList: Odpovìï neobsahuje žádné soubory.");
        return kUpgrInvalidAnswer;
    }
    list.files.reserve(list.files.size() + files.size());
    for (size_t j = 0; j < files.size(); ++j) {
        // Read in place: moving an entry would copy its digest.
        FileItem& file = list.files.emplace_back();
        int result = ReadFileEntry(answer, files[j], static_cast<int>(j), file);
        if (result != kUpgrOk) {
            list.files.pop_back();
            return result;
        }
        UpgradeLog(kUpgradeLogDebug, L"GetFileList: Soubor \"%ls\" pøidán do filelistu.",
                   file.path.c_str());
    }
    return kUpgrOk;
}

// The answer's version and its one file list, with at most one folder list,
// added to `list`; 0 or the first failure.
int ReadFileList(XmlAnswer& answer, UpdateFileList& list, std::vector<unsigned int>& version) {
    int result = ReadAnswerVersion(answer, version);
    if (result != kUpgrOk) return result;
    // Two lists would leave it open which one the release is.
    std::vector<xmlNodePtr> dirLists = answer.elements("DirList", 2);
    std::vector<xmlNodePtr> fileLists = answer.elements("FileList", 2);
    if (dirLists.size() > 1 || fileLists.size() != 1) {
        UpgradeLog(kUpgradeLogError,
                   L"GetFileList: Odpoved musi obsahovat jeden element FileList a nejvyse jeden "
                   L"element DirList.");
        return kUpgrInvalidAnswer;
    }
    if (dirLists.size() == 1) {
        result = ReadFolders(answer, dirLists.front(), list);
        if (result != kUpgrOk) return result;
    }
    // Folders are read before files, so a folder failure leaves the list without any of this
    // answer's files.
    return ReadFiles(answer, fileLists.front(), list);
}

// Each byte's meaning in Base64 text: a digit's value, or one of these.
constexpr signed char kBlank = -2, kPad = -3, kInvalid = -1;

// Built at compile time. Every byte starts as kInvalid, then the 64 digits get their values 0 to
// 63, the four blanks kBlank and '=' kPad.
struct Base64Table {
    signed char value[256];
    constexpr Base64Table() : value() {
        for (int c = 0; c < 256; ++c) value[c] = kInvalid;
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(digits[i])] = i;
        for (unsigned char c : {' ', '\t', '\r', '\n'}) value[c] = kBlank;
        value[static_cast<unsigned char>('=')] = kPad;
    }
};
constexpr Base64Table kBase64;

// Base64 as the wire carries it (blanks and line breaks anywhere), decoded
// piece by piece while the answer arrives into a buffer of malloc, so that
// neither the text nor a second copy of the bytes is ever held.
class Base64Stream {
  public:
    Base64Stream() = default;
    ~Base64Stream() { std::free(data); }
    Base64Stream(const Base64Stream&) = delete;
    Base64Stream& operator=(const Base64Stream&) = delete;

    // Four digits gather 24 bits in group, which is emitted as three bytes, highest first. A digit
    // after any '=' fails the first test and, being neither pad nor blank, marks the text bad.
    void Add(const char* text, size_t size) {
        for (size_t i = 0; i < size && !bad; ++i) {
            signed char v = kBase64.value[static_cast<unsigned char>(text[i])];
            if (v >= 0 && padding == 0) {
                group = (group << 6) | static_cast<uint32_t>(v);
                ++digits;
                if (++count == 4) {
                    Put(static_cast<unsigned char>(group >> 16));
                    Put(static_cast<unsigned char>(group >> 8));
                    Put(static_cast<unsigned char>(group));
                    group = 0;
                    count = 0;
                }
            } else if (v == kPad) {
                ++padding;
            } else if (v != kBlank) {
                bad = true;
            }
        }
    }
    // Whether the whole text was Base64; its bytes are then held.
    bool Finish() {
        // At most two '=', digits plus padding a multiple of four, and no padding after a complete
        // group. "QQ==" has 2 digits and 2 pads, so count is 2 and it gives one byte, group>>4.
        // "QUI=" has count 3 and gives two bytes, group>>10 and group>>2. Unpadded "QQ" fails
        // because 2 is not a multiple of 4.
        if (bad || padding > 2 || (digits + padding) % 4 != 0 || (padding > 0 && digits % 4 == 0))
            return false;
        if (count == 2) {
            Put(static_cast<unsigned char>(group >> 4));
        } else if (count == 3) {
            Put(static_cast<unsigned char>(group >> 10));
            Put(static_cast<unsigned char>(group >> 2));
        }
        count = 0;
        // The length check keeps the result within the uint32_t sizes that callers report.
        return !bad && length <= UINT32_MAX;
    }
    const unsigned char* Data() const { return data; }
    uint64_t Length() const { return length; }
    // Hands the bytes over (malloc'd, never NULL after a Finish that held).
    unsigned char* Release() {
        // Valid but empty text has no buffer yet, so a one-byte block gives a non-null pointer;
        // Length stays 0.
        if (!data) data = static_cast<unsigned char*>(std::malloc(1));
        if (!data) throw std::bad_alloc();
        return std::exchange(data, nullptr);
    }

  private:
    // Capacity starts at 64 KiB and doubles. A realloc failure throws bad_alloc from inside the
    // post, which Exchange's std::exception handler turns into kUpgrRequestOther.
    void Put(unsigned char byte) {
        if (length == capacity) {
            // realloc moves a block this large by remapping its pages, so
            // growing it never holds it twice.
            size_t grown = capacity == 0 ? 64 * 1024 : capacity * 2;
            auto* larger = static_cast<unsigned char*>(std::realloc(data, grown));
            if (!larger) throw std::bad_alloc();
            data = larger;
            capacity = grown;
        }
        data[length++] = byte;
    }

    unsigned char* data = nullptr;
    size_t length = 0, capacity = 0;
    // digits and padding count every such character of the whole text, not per group; Finish's
    // rules rely on these totals.
    uint64_t digits = 0, padding = 0;
    uint32_t group = 0;
    int count = 0;
    bool bad = false;
};

// Streams the Base64 text of `element` into `stream` while the answer arrives.
std::function<void(RequestPoster&)> DecodeWhileReceived(const char* element, Base64Stream& stream) {
    // The stream is captured by reference, so it must outlive the exchange; GetFile and GetZipFile
    // keep it on their stack around Exchange.
    return [element, &stream](RequestPoster& poster) {
        poster.setTextSink(element,
                           [&stream](const char* text, size_t size) { stream.Add(text, size); });
    };
}

// The decoded Base64 of the first match of `expression`; 0 or 8017.
int DecodedElement(const wchar_t* fn, const wchar_t* element, XmlAnswer& answer,
                   const char* expression, Base64Stream& stream) {
    // The element's presence is checked in the parsed answer, since the sink may have received
    // nothing; an answer without it fails here.
    if (!First(answer, expression, answer.getRoot())) {
        UpgradeLog(kUpgradeLogError, L"%ls: Odpovìï neobsahuje element %ls.", fn, element);
        return kUpgrInvalidAnswer;
    }
    if (!stream.Finish()) {
        UpgradeLog(kUpgradeLogError, L"%ls: Odpovìï obsahuje neplatný element %ls.", fn, element);
        return kUpgrInvalidAnswer;
    }
    return kUpgrOk;
}

// The entry's bytes into a buffer of its declared size, which its item
// takes over; up to `limit` bytes, the buffer growing only for an entry that
// declared less than it holds. The bytes extracted.
uint64_t ExtractIntoItem(const orv::platform::ZipArchive& archive, size_t index, uint64_t declared,
                         uint64_t limit, DownloadItem& item) {
    // Starting at the declared size, at least one byte, means an entry that declared its true size
    // never reallocates.
    size_t capacity = static_cast<size_t>(std::max<uint64_t>(declared, 1));
    auto* bytes = static_cast<unsigned char*>(std::malloc(capacity));
    if (!bytes) throw std::bad_alloc();
    size_t length = 0;
    try {
        archive.ExtractTo(index, limit, [&](const char* data, size_t size) {
            // Growth doubles or fits the new piece, capped at limit, the same bound ExtractTo is
            // given.
            if (length + size > capacity) {
                size_t grown = static_cast<size_t>(
                    std::min<uint64_t>(std::max(capacity * 2, length + size), limit));
                auto* larger = static_cast<unsigned char*>(std::realloc(bytes, grown));
                if (!larger) throw std::bad_alloc();
                bytes = larger;
                capacity = grown;
            }
            std::memcpy(bytes + length, data, size);
            length += size;
        });
    } catch (...) {
        // On any exception the buffer is freed and the exception passes on; the item takes
        // ownership only after a full extraction.
        std::free(bytes);
        throw;
    }
    item.takeData(bytes, static_cast<uint32_t>(length));
    return length;
}

int ReadZip(XmlAnswer& answer, Base64Stream& zip, std::vector<DownloadItem>& items,
            const UpdateServerClient::FileSink& sink) {
    const wchar_t* fn = L"GetZipFile";
    // "//ZIP" matches the element anywhere in the answer.
    int result = DecodedElement(fn, L"ZIP", answer, "//ZIP", zip);
    if (result != kUpgrOk) return result;

    // The archive reads the stream's buffer in place, so zip must stay alive for as long as
    // archive is used.
    orv::platform::ZipArchive archive(zip.Data(), static_cast<size_t>(zip.Length()));
    size_t entries = archive.EntryCount();
    if (entries < 1) {
        UpgradeLog(kUpgradeLogError, L"GetZipFile: Zip archiv neobsahuje žádný soubor.");
        return kUpgrInvalidAnswer;
    }
    // Entries are matched to items by index: entry i must be item i's path below its location's
    // staging folder.
    if (entries != items.size()) {
        UpgradeLog(kUpgradeLogError,
                   L"GetZipFile: Zip archiv neobsahuje požadované soubory (liší se poèet "
                   L"souborù).");
        return kUpgrInvalidAnswer;
    }
    uint64_t extracted = 0;
    for (size_t i = 0; i < entries; ++i) {
        DownloadItem& item = items[i];
        orv::platform::ZipEntryInfo info;
        try {
            info = archive.Entry(i);
        } catch (const orv::platform::ZipError&) {
            UpgradeLog(kUpgradeLogError,
                       L"GetZipFile: Nepodaøilo se získat informace o souboru v zip archivu.");
            return kUpgrInvalidAnswer;
        }
        std::wstring name;
        // The expected name is the location's staging folder text directly followed by the item's
        // backslashed path, and the archive name is compared after ToBackslashes.
        std::wstring expected = std::wstring(LocationStagingFolder(item.location)) + item.path;
        if (info.isSymlink || Utf8ToWide(info.name, name) != kUpgrOk ||
            ToBackslashes(name) != expected) {
            UpgradeLog(kUpgradeLogError,
                       L"GetZipFile: Soubor v zip archivu neodpovida pozadovanemu souboru.");
            return kUpgrInvalidAnswer;
        }
        // A hostile archive must not fill memory or, later, the disk.
        uint64_t limit = std::min(MaxDownloadLength(item), kDownloadTotalLimit - extracted);
        if (info.size > limit) {
            UpgradeLog(kUpgradeLogError,
                       L"GetZipFile: Soubor \"%ls\" v zip archivu je vetsi, nez dovoluje "
                       L"seznam.",
                       item.path.c_str());
            return kUpgrInvalidAnswer;
        }
        // With a sink the caller writes the entry itself and reports the bytes written; otherwise
        // the bytes go into the item's own memory.
        if (sink) {
            uint64_t written = 0;
            result = sink(item, archive, i, limit, written);
            if (result != kUpgrOk) return result;
            extracted += written;
        } else {
            extracted += ExtractIntoItem(archive, i, info.size, limit, item);
        }
    }
    return kUpgrOk;
}

}  // namespace

UpdateServerClient::UpdateServerClient(Config* cfg, ProgressFunction fn)
    : config(cfg), progress(fn) {}

int UpdateServerClient::GetFileList(UpdateFileList* list,
                                    std::vector<unsigned int>* remoteVersion) {
    const wchar_t* fn = L"GetFileList";
    // remoteVersion is required too; the list is appended to, never cleared.
    if (!list || !remoteVersion || !config) {
        UpgradeLog(kUpgradeLogError, L"GetFileList: Fuknce byla zavolána s neplatnými parametry.");
        return kUpgrNullArgument;
    }
    std::string request;
    int result = BuildRequest(
        fn, config, "getfilelist", [](RequestDocument&) { return int{kUpgrOk}; }, request);
    if (result != kUpgrOk) return result;
    UpgradeLog(
        kUpgradeLogInfo, L"GetFileList: Creating RequestPoster object. Address= %hs, AgentName=%ls",
        RequestPoster::addressForLog(config->getAddress()).c_str(), config->getAgentName().c_str());
    // Every start of the host waits for this exchange before it serves.
    return Exchange(
        fn, config, progress, request, kFileListSchema,
        [&](XmlAnswer& answer) {
            int status = ReadStatus(fn, answer);
            return status != kUpgrOk ? status : ReadFileList(answer, *list, *remoteVersion);
        },
        [](RequestPoster& poster) {
            poster.setEntryLimit({"FileList", "DirList"}, kMaxListEntries);
            poster.setTotalTimeout(RequestPoster::getLimits().checkTimeoutSeconds);
        });
}

int UpdateServerClient::GetFile(FileItem* item, unsigned char** data, uint32_t* size) {
    const wchar_t* fn = L"GetFile";
    if (!item || !data || !config) {
        UpgradeLog(kUpgradeLogError, L"GetFile: Fuknce byla zavolána s neplatnými parametry.");
        return kUpgrNullArgument;
    }
    std::string request;
    // The braces make a one-element vector holding the item.
    int result = BuildDownloadRequest(fn, config, false, {item}, request);
    if (result != kUpgrOk) return result;
    Base64Stream file;
    return Exchange(
        fn, config, progress, request, kFileSchema,
        [&](XmlAnswer& answer) {
            int status = ReadStatus(fn, answer);
            if (status != kUpgrOk) return status;
            status = DecodedElement(fn, L"File", answer, "//File", file);
            if (status != kUpgrOk) return status;
            // size is optional, data is not. Release hands over the malloc'd buffer, which the
            // caller then owns.
            if (size) *size = static_cast<uint32_t>(file.Length());
            *data = file.Release();
            return int{kUpgrOk};
        },
        DecodeWhileReceived("File", file));
}

int UpdateServerClient::GetZipFile(std::vector<DownloadItem>* items, const FileSink& sink) {
    const wchar_t* fn = L"GetZipFile";
    if (!items || !config) {
        UpgradeLog(kUpgradeLogError, L"GetZipFile: Fuknce byla zavolána s neplatnými parametry.");
        return kUpgrNullArgument;
    }
    std::vector<const FileItem*> files;
    // The pointers point into *items, which ReadZip indexes again, so the vector must not change
    // during the exchange.
    for (const DownloadItem& item : *items) files.push_back(&item);
    std::string request;
    int result = BuildDownloadRequest(fn, config, true, files, request);
    if (result != kUpgrOk) return result;
    Base64Stream zip;
    return Exchange(
        fn, config, progress, request, kFileSchema,
        [&](XmlAnswer& answer) {
            int status = ReadStatus(fn, answer);
            return status != kUpgrOk ? status : ReadZip(answer, zip, *items, sink);
        },
        DecodeWhileReceived("ZIP", zip));
}
