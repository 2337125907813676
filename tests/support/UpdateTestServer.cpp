/*
 * Answers the XML update protocol over HTTP from a scenario folder, which holds `scenario.txt`
 * settings and files under `release/<location>/`. `Serve` reads one request per connection,
 * records it, reloads the scenario, and lets its mode choose the body (a canned one or the built
 * answer) and how it is sent (whole, chunked, half, or trickled). `BuildAnswer` parses the request
 * with libxml2 for the subtype, the zip flag and the requested files. It then chooses, in order, a
 * verbatim answer file, an error, maintenance, the file list, or the file bytes in base64, zipped
 * with libzip when asked. Answers are cached by folder, a stamp of the folder's contents and the
 * request body. One mutex guards the scenario folder, the recorded requests and the cache.
 */
#include "support/UpdateTestServer.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <zip.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "support/TestEncoding.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace orvtest {

namespace {

// Passed as both limits to `ReadRequest`.
constexpr size_t kMaxRequest = 1024 * 1024;
// Sets the order in which the file list goes through the locations.
constexpr const char* kLocations[] = {"program_folder", "system_folder", "system_folder_com"};

// The settings of scenario.txt.
struct Scenario {
    std::string folder;
    std::string version = "1.0.0.0";
    // Like the keys of `fileSize`, `hash` and `corrupt`, these are a location and a path joined by
    // one space, as `LoadScenario` builds them.
    std::set<std::string> dontTouch;  // "LOC PATH"
    std::map<std::string, std::string> fileSize, hash;
    std::set<std::string> corrupt;
    bool error = false;
    std::string errorCode, errorMessage;
    bool maintenance = false;
    int httpStatus = 200;
    bool deflate = true;
    bool base64Lines = false;
    std::map<std::string, std::string> zipRename;
    std::vector<std::string> zipExtraFolders;
    std::string mode;
    int downloadDelayMs = 0;
    long trickle = 0;   // bytes a second; 0 for all at once
    std::string stamp;  // changes whenever the folder does
};

// Each line starts with a keyword. Unknown keywords are ignored, missing words leave the defaults,
// and later lines override earlier ones. For example, "filesize program_folder host.bin 99" stores
// "99" under "program_folder host.bin". The stamp is the file's text followed by every entry's
// path, size and write time, so any change to the folder gives a new cache key.
Scenario LoadScenario(const std::string& folder) {
    Scenario s;
    s.folder = folder;
    std::string text = ReadFile(folder + "/scenario.txt");
    s.stamp = text;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string key, a, b;
        words >> key;
        if (key.empty() || key[0] == '#') continue;
        if (key == "version") words >> s.version;
        if (key == "donttouch" || key == "corrupt") {
            words >> a >> b;
            (key == "corrupt" ? s.corrupt : s.dontTouch).insert(a + " " + b);
        }
        if (key == "filesize" || key == "hash") {
            std::string value;
            words >> a >> b >> value;
            (key == "hash" ? s.hash : s.fileSize)[a + " " + b] = value;
        }
        if (key == "error") {
            s.error = true;
            words >> s.errorCode;
            // The rest of the line is the message. For example, "error 500 disk full" gives code
            // "500" and message "disk full".
            std::getline(words >> std::ws, s.errorMessage);
        }
        if (key == "maintenance") s.maintenance = true;
        if (key == "http-status") words >> s.httpStatus;
        // Any word other than "store", or no word at all, keeps deflate.
        if (key == "compression") s.deflate = !(words >> a && a == "store");
        if (key == "base64-lines") s.base64Lines = true;
        if (key == "zip-rename") {
            words >> a >> b;
            s.zipRename[a] = b;
        }
        if (key == "zip-extra-folder" && words >> a) s.zipExtraFolders.push_back(a);
        if (key == "mode") words >> s.mode;
        if (key == "download-delay") words >> s.downloadDelayMs;
        if (key == "trickle") words >> s.trickle;
    }
    // The walk ends quietly on the first error. A missing folder leaves only the text in the
    // stamp.
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        s.stamp += it->path().string();
        if (it->is_regular_file(error))
            s.stamp +=
                "|" + std::to_string(it->file_size(error)) + "|" +
                std::to_string(fs::last_write_time(it->path(), error).time_since_epoch().count());
        s.stamp += "\n";
    }
    return s;
}

// Escapes the four characters that could break element text or a double-quoted attribute;
// apostrophes pass through unchanged.
std::string Escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

// With `lines` set, a 100-character encoding becomes a 76-character line and a 24-character line,
// each ending in CRLF.
std::string Base64(const std::string& bytes, bool lines) {
    std::string out = orvtest::Base64(bytes);
    if (!lines) return out;
    std::string wrapped;
    for (size_t at = 0; at < out.size(); at += 76) wrapped += out.substr(at, 76) + "\r\n";
    return wrapped;
}

std::string Frame(const std::string& subType, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ORV>\n  <Response product_version=\"1.0\" "
           "product_name=\"ORV Upgrade\">\n    <Header>\n      <Type "
           "version=\"1\">orv_upgrade</Type>\n      <SubType>" +
           subType + "</SubType>\n    </Header>\n" + body + "  </Response>\n</ORV>\n";
}

std::string OkBody(const Scenario& s, const std::string& inner) {
    return "    <Body status=\"ok\">\n      <OK repo_update=\"" +
           std::string(s.maintenance ? "yes" : "no") + "\">\n" + inner +
           "      </OK>\n    </Body>\n";
}

// A message of "-" leaves out the `Message` element, so "error 42 -" sends only the code.
std::string ErrorBody(const std::string& code, const std::string& message) {
    std::string text =
        "    <Body status=\"error\">\n      <Error>\n        <Code>" + Escape(code) + "</Code>\n";
    if (message != "-") text += "        <Message>" + Escape(message) + "</Message>\n";
    return text + "      </Error>\n    </Body>\n";
}

fs::path ReleaseFile(const Scenario& s, const std::string& location, const std::string& path) {
    return fs::path(s.folder) / "release" / location / path;
}

// A location's files and folders, '/'-separated and sorted, folders with a
// trailing '/'.
std::vector<std::string> ReleaseEntries(const Scenario& s, const std::string& location) {
    std::vector<std::string> entries;
    fs::path root = fs::path(s.folder) / "release" / location;
    std::error_code error;
    // A location without a folder yields no entries.
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::string relative = fs::relative(it->path(), root).generic_string();
        entries.push_back(it->is_directory() ? relative + "/" : relative);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// For each location, adds the donttouch entries missing from disk after the sorted listing, then
// splits the entries into folders and files. Sizes and hashes come from the file bytes unless the
// scenario overrides them.
std::string FileListAnswer(const Scenario& s) {
    std::string dirs, files;
    for (const char* location : kLocations) {
        std::vector<std::string> entries = ReleaseEntries(s, location);
        for (const std::string& marked : s.dontTouch)
            if (marked.compare(0, strlen(location) + 1, std::string(location) + " ") == 0) {
                std::string path = marked.substr(strlen(location) + 1);
                if (std::find(entries.begin(), entries.end(), path) == entries.end())
                    entries.push_back(path);
            }
        for (const std::string& path : entries) {
            std::string key = std::string(location) + " " + path;
            std::string common = "          <Location>" + std::string(location) +
                                 "</Location>\n          <DontTouch>" +
                                 (s.dontTouch.count(key) ? "yes" : "no") +
                                 "</DontTouch>\n          <Path>" + Escape(path) + "</Path>\n";
            // A trailing '/' marks a folder, including a donttouch entry that exists only in the
            // scenario.
            if (path.back() == '/') {
                dirs += "        <Dir>\n" + common + "        </Dir>\n";
                continue;
            }
            std::string bytes = ReadFile(ReleaseFile(s, location, path).string());
            // The overrides let a test announce a size or hash that does not match the bytes
            // served.
            std::string size =
                s.fileSize.count(key) ? s.fileSize.at(key) : std::to_string(bytes.size());
            std::string digest = s.hash.count(key) ? s.hash.at(key) : orvtest::Sha1Hex(bytes);
            files += "        <File>\n" + common + "          <Hash>" + Escape(digest) +
                     "</Hash>\n          <FileSize>" + Escape(size) +
                     "</FileSize>\n        </File>\n";
        }
    }
    return OkBody(s, "        <Version>" + Escape(s.version) + "</Version>\n        <DirList>\n" +
                         dirs + "        </DirList>\n        <FileList>\n" + files +
                         "        </FileList>\n");
}

struct Requested {
    std::string location, path;
};

// Sets `found` false for any path containing ".." and for anything that is not a regular file. A
// corrupt entry gets "corrupted" appended, so it no longer matches the hash the file list computed
// from the unchanged bytes.
std::string FileBytes(const Scenario& s, const Requested& file, bool& found) {
    fs::path path = ReleaseFile(s, file.location, file.path);
    std::error_code error;
    found = file.path.find("..") == std::string::npos && fs::is_regular_file(path, error);
    if (!found) return "";
    std::string bytes = ReadFile(path.string());
    if (s.corrupt.count(file.location + " " + file.path)) bytes += "corrupted";
    return bytes;
}

std::string ZipOf(const Scenario& s, const std::vector<Requested>& files, bool& found) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const Requested& file : files) {
        std::string name = file.path;
        // The prefix is added before the rename, so `zip-rename` keys must include it.
        if (file.location == "system_folder") name = "_ORV_UPGRADE_SYSTEM/" + name;
        if (file.location == "system_folder_com") name = "_ORV_UPGRADE_SYSTEM_COM/" + name;
        if (s.zipRename.count(name)) name = s.zipRename.at(name);
        entries.emplace_back(name, FileBytes(s, file, found));
        // Stops at the first missing file, with `found` false.
        if (!found) return "";
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
    // The extra reference keeps the buffer source alive after `zip_close`, so the written archive
    // can be read back from it.
    zip_source_keep(source);
    zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
    for (const auto& [name, bytes] : entries) {
        zip_source_t* data = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 s.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1);
    }
    // Each extra folder becomes an empty folder entry in the archive.
    for (const std::string& folder : s.zipExtraFolders) zip_dir_add(archive, folder.c_str(), 0);
    zip_close(archive);
    std::string out;
    // Reads the whole buffer back: seeks to the end for the size, then back to the start.
    if (zip_source_open(source) == 0) {
        zip_source_seek(source, 0, SEEK_END);
        out.resize(static_cast<size_t>(zip_source_tell(source)));
        zip_source_seek(source, 0, SEEK_SET);
        zip_source_read(source, out.data(), out.size());
        zip_source_close(source);
    }
    zip_source_free(source);
    return out;
}

// Takes the text of the node and all its descendants, trimmed of surrounding whitespace.
std::string Text(xmlNodePtr node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    size_t start = text.find_first_not_of(" \t\r\n");
    size_t end = text.find_last_not_of(" \t\r\n");
    return start == std::string::npos ? "" : text.substr(start, end - start + 1);
}

// Depth-first search for elements by name.
void Find(xmlNodePtr node, const char* name, std::vector<xmlNodePtr>& out) {
    // Descends into matching elements too, so nested matches are also collected, in document
    // order.
    for (xmlNodePtr child = node ? node->children : nullptr; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (strcmp(reinterpret_cast<const char*>(child->name), name) == 0) out.push_back(child);
        Find(child, name, out);
    }
}

// Only the first `SubType` and the first `DownloadRequest` count, while `File` elements are taken
// from anywhere in the request. A request that does not parse gets a 400 error framed with subtype
// "unknown".
std::string BuildAnswer(const Scenario& s, const std::string& request) {
    xmlDocPtr doc = xmlReadMemory(request.data(), static_cast<int>(request.size()), nullptr,
                                  nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR);
    if (!doc) return Frame("unknown", ErrorBody("400", "request not well-formed"));
    xmlNodePtr root = xmlDocGetRootElement(doc);
    std::vector<xmlNodePtr> found;
    Find(root, "SubType", found);
    std::string subType = found.empty() ? "" : Text(found[0]);
    found.clear();
    Find(root, "DownloadRequest", found);
    bool zip = false;
    if (!found.empty()) {
        xmlChar* value = xmlGetProp(found[0], reinterpret_cast<const xmlChar*>("zip"));
        zip = value && strcmp(reinterpret_cast<const char*>(value), "yes") == 0;
        xmlFree(value);
    }
    std::vector<Requested> files;
    found.clear();
    Find(root, "File", found);
    for (xmlNodePtr file : found) {
        std::vector<xmlNodePtr> location, path;
        Find(file, "Location", location);
        Find(file, "Path", path);
        files.push_back(
            {location.empty() ? "" : Text(location[0]), path.empty() ? "" : Text(path[0])});
    }
    xmlFreeDoc(doc);

    std::string verbatim = fs::path(s.folder) / ("answer-" + subType + ".xml");
    std::error_code error;
    // A file such as `answer-getfilelist.xml` wins over every other setting and is sent as it
    // stands, without framing.
    if (fs::is_regular_file(verbatim, error)) return ReadFile(verbatim);
    if (s.error) return Frame(subType, ErrorBody(s.errorCode, s.errorMessage));
    if (s.maintenance) return Frame(subType, OkBody(s, ""));
    if (subType == "getfilelist") return Frame(subType, FileListAnswer(s));
    if (subType != "getfile") return Frame(subType, ErrorBody("400", "unknown request"));
    bool present = true;
    // Without zip, exactly one file must be requested; none or several give a 404.
    std::string bytes =
        zip ? ZipOf(s, files, present) : (files.size() == 1 ? FileBytes(s, files[0], present) : "");
    if (!present || (!zip && files.size() != 1))
        return Frame(subType, ErrorBody("404", "no such file"));
    const char* element = zip ? "ZIP" : "File";
    return Frame(subType, OkBody(s, "        <" + std::string(element) + ">" +
                                        Base64(bytes, s.base64Lines) + "</" + element + ">\n"));
}

// The reason phrase is "OK" only for 200. "Connection: close" tells the client the body ends when
// the connection does.
std::string Head(int status, const std::string& lengthLine) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Status") +
           "\r\nContent-Type: text/xml\r\n" + lengthLine + "Connection: close\r\n\r\n";
}

}  // namespace

std::string UpdateTestServer::EscapeXml(const std::string& text) { return Escape(text); }

std::string UpdateTestServer::AnswerBase64(const std::string& bytes, bool lines) {
    return Base64(bytes, lines);
}

// Uses a default scenario, so `repo_update` is "no".
std::string UpdateTestServer::OkAnswer(const std::string& subType, const std::string& inner) {
    return Frame(subType, OkBody(Scenario{}, inner));
}

// The core's settings come from the member `options`, which must already be initialized. The core
// hands each connection to `Serve`.
UpdateTestServer::UpdateTestServer(const Options& opts)
    : options(opts),
      core({options.tls, options.certFile, options.keyFile, "", options.ipv6},
           [this](Connection& connection) { Serve(connection); }) {}

std::string UpdateTestServer::Address() const { return core.Origin() + "/cgi-bin/upgradeapp.cgi"; }

// Takes effect at the next request, since every request reloads the scenario.
void UpdateTestServer::SetScenario(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex);
    options.scenario = folder;
}

std::string UpdateTestServer::ScenarioFolder() const {
    std::lock_guard<std::mutex> lock(mutex);
    return options.scenario;
}

std::vector<RecordedRequest> UpdateTestServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}

// The scenario is loaded outside the lock, and the lock is released while the answer is built. Two
// threads may therefore build the same answer, and the second simply stores an equal value.
std::string UpdateTestServer::AnswerFor(const std::string& requestBody) {
    const std::string folder = ScenarioFolder();
    Scenario scenario = LoadScenario(folder);
    std::string key = folder + "\n" + scenario.stamp + "\n" + requestBody;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
    }
    std::string answer = BuildAnswer(scenario, requestBody);
    std::lock_guard<std::mutex> lock(mutex);
    // A few answers are enough for one release's requests and keep memory flat.
    if (cache.size() >= 4) cache.clear();
    cache[key] = answer;
    return answer;
}

void UpdateTestServer::Serve(Connection& connection) {
    RecordedRequest request;
    // A request that cannot be read is dropped without being recorded.
    if (!ReadRequest(connection, request, kMaxRequest, kMaxRequest)) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Requests are recorded before any mode applies, so tests see them in the failure modes
        // too.
        requests.push_back(request);
    }
    Scenario scenario = LoadScenario(ScenarioFolder());
    const std::string& mode = scenario.mode;
    // The delay applies only when the body contains that exact element text, which excludes
    // `getfilelist`.
    if (scenario.downloadDelayMs > 0 &&
        request.body.find("<SubType>getfile</SubType>") != std::string::npos)
        core.SleepUnlessStopping(scenario.downloadDelayMs);
    if (mode == "huge-body") {
        // Announces a very large length, then writes 65536-byte blocks of 'A' until the server is
        // stopping or a write fails.
        if (!connection.Write(Head(scenario.httpStatus, "Content-Length: 68719476736\r\n"))) return;
        std::string filler(1 << 16, 'A');
        while (!core.Stopping() && connection.Write(filler)) {
        }
        return;
    }
    std::string body;
    // "empty-body" sends an empty body with the chosen status. The other named modes send fixed
    // XML that is broken or does not match the expected structure.
    if (mode == "invalid-xml")
        body = "<?xml version=\"1.0\"?>\n<ORV><Response><Body status=\"ok\"></ORV>\n";
    else if (mode == "fails-schema")
        body = "<?xml version=\"1.0\"?>\n<ORV><Unexpected/></ORV>\n";
    else if (mode != "empty-body")
        body = AnswerFor(request.body);
    if (mode == "no-content-length") {
        if (!connection.Write(Head(scenario.httpStatus, "Transfer-Encoding: chunked\r\n"))) return;
        char size[32];
        // The whole body goes as one chunk followed by the zero-length chunk. For example, a
        // 300-byte body starts with "12c\r\n".
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        connection.Write(size + body + "\r\n0\r\n\r\n");
        return;
    }
    std::string head =
        Head(scenario.httpStatus, "Content-Length: " + std::to_string(body.size()) + "\r\n");
    if (mode == "held-back") {
        // Sends the header and half the body, then holds the connection open for up to 30 seconds,
        // so the client's transfer stalls short of the declared length.
        connection.Write(head + body.substr(0, body.size() / 2));
        core.SleepUnlessStopping(30000);
        return;
    }
    if (!connection.Write(head)) return;
    if (scenario.trickle <= 0) {
        connection.Write(body);
        return;
    }
    // A tenth of the rate ten times a second: steady enough for any
    // low-speed guard that the rate passes.
    size_t step = static_cast<size_t>(std::max(1L, scenario.trickle / 10));
    for (size_t at = 0; at < body.size(); at += step) {
        // Stops when a write fails or the sleep returns false.
        if (!connection.Write(body.substr(at, step)) || !core.SleepUnlessStopping(100)) return;
    }
}

}  // namespace orvtest
