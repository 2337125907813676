#include "support/UpdateTestServer.h"

#include <arpa/inet.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace orvtest {

namespace {

constexpr int kSocketTimeoutSeconds = 10;
constexpr size_t kMaxRequest = 1024 * 1024;
constexpr const char* kLocations[] = {"program_folder", "system_folder", "system_folder_com"};

// The settings of scenario.txt.
struct Scenario {
    std::string folder;
    std::string version = "1.0.0.0";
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
    std::string stamp;  // changes whenever the folder does
};

std::string ReadWhole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

Scenario LoadScenario(const std::string& folder) {
    Scenario s;
    s.folder = folder;
    std::string text = ReadWhole(fs::path(folder) / "scenario.txt");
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
            std::getline(words >> std::ws, s.errorMessage);
        }
        if (key == "maintenance") s.maintenance = true;
        if (key == "http-status") words >> s.httpStatus;
        if (key == "compression") s.deflate = !(words >> a && a == "store");
        if (key == "base64-lines") s.base64Lines = true;
        if (key == "zip-rename") {
            words >> a >> b;
            s.zipRename[a] = b;
        }
        if (key == "zip-extra-folder" && words >> a) s.zipExtraFolders.push_back(a);
        if (key == "mode") words >> s.mode;
    }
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

std::string Base64(const std::string& bytes, bool lines) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    if (!lines) return out;
    std::string wrapped;
    for (size_t at = 0; at < out.size(); at += 76) wrapped += out.substr(at, 76) + "\r\n";
    return wrapped;
}

std::string Sha1Hex(const std::string& bytes) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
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
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::string relative = fs::relative(it->path(), root).generic_string();
        entries.push_back(it->is_directory() ? relative + "/" : relative);
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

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
            if (path.back() == '/') {
                dirs += "        <Dir>\n" + common + "        </Dir>\n";
                continue;
            }
            std::string bytes = ReadWhole(ReleaseFile(s, location, path));
            std::string size =
                s.fileSize.count(key) ? s.fileSize.at(key) : std::to_string(bytes.size());
            std::string digest = s.hash.count(key) ? s.hash.at(key) : Sha1Hex(bytes);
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

std::string FileBytes(const Scenario& s, const Requested& file, bool& found) {
    fs::path path = ReleaseFile(s, file.location, file.path);
    std::error_code error;
    found = file.path.find("..") == std::string::npos && fs::is_regular_file(path, error);
    if (!found) return "";
    std::string bytes = ReadWhole(path);
    if (s.corrupt.count(file.location + " " + file.path)) bytes += "corrupted";
    return bytes;
}

std::string ZipOf(const Scenario& s, const std::vector<Requested>& files, bool& found) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const Requested& file : files) {
        std::string name = file.path;
        if (file.location == "system_folder") name = "_ORV_UPGRADE_SYSTEM/" + name;
        if (file.location == "system_folder_com") name = "_ORV_UPGRADE_SYSTEM_COM/" + name;
        if (s.zipRename.count(name)) name = s.zipRename.at(name);
        entries.emplace_back(name, FileBytes(s, file, found));
        if (!found) return "";
    }
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(source);
    zip_t* archive = zip_open_from_source(source, ZIP_TRUNCATE, &error);
    for (const auto& [name, bytes] : entries) {
        zip_source_t* data = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index),
                                 s.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 1);
    }
    for (const std::string& folder : s.zipExtraFolders) zip_dir_add(archive, folder.c_str(), 0);
    zip_close(archive);
    std::string out;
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
    for (xmlNodePtr child = node ? node->children : nullptr; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        if (strcmp(reinterpret_cast<const char*>(child->name), name) == 0) out.push_back(child);
        Find(child, name, out);
    }
}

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
    if (fs::is_regular_file(verbatim, error)) return ReadWhole(verbatim);
    if (s.error) return Frame(subType, ErrorBody(s.errorCode, s.errorMessage));
    if (s.maintenance) return Frame(subType, OkBody(s, ""));
    if (subType == "getfilelist") return Frame(subType, FileListAnswer(s));
    if (subType != "getfile") return Frame(subType, ErrorBody("400", "unknown request"));
    bool present = true;
    std::string bytes =
        zip ? ZipOf(s, files, present) : (files.size() == 1 ? FileBytes(s, files[0], present) : "");
    if (!present || (!zip && files.size() != 1))
        return Frame(subType, ErrorBody("404", "no such file"));
    const char* element = zip ? "ZIP" : "File";
    return Frame(subType, OkBody(s, "        <" + std::string(element) + ">" +
                                        Base64(bytes, s.base64Lines) + "</" + element + ">\n"));
}

class Connection {
  public:
    Connection(int socketFd, SSL* tls) : fd(socketFd), ssl(tls) {}
    ~Connection() {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    long Read(char* buffer, size_t size) {
        long n = ssl ? SSL_read(ssl, buffer, static_cast<int>(size)) : recv(fd, buffer, size, 0);
        return n > 0 ? n : -1;
    }
    bool Write(const char* data, size_t size) {
        while (size > 0) {
            int chunk = static_cast<int>(std::min<size_t>(size, 1 << 20));
            long n = ssl ? SSL_write(ssl, data, chunk) : send(fd, data, chunk, MSG_NOSIGNAL);
            if (n <= 0) return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }
    bool Write(const std::string& text) { return Write(text.data(), text.size()); }

  private:
    int fd;
    SSL* ssl;
};

bool ReadPost(Connection& connection, RecordedRequest& request) {
    std::string data;
    char buffer[16384];
    size_t headEnd;
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        long n = connection.Read(buffer, sizeof buffer);
        if (n <= 0 || data.size() > kMaxRequest) return false;
        data.append(buffer, static_cast<size_t>(n));
    }
    std::istringstream head(data.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    std::istringstream requestLine(line);
    requestLine >> request.method >> request.target;
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        size_t value = line.find_first_not_of(' ', colon + 1);
        request.headers.emplace_back(line.substr(0, colon),
                                     value == std::string::npos ? "" : line.substr(value));
    }
    std::string lengthText = request.Header("Content-Length");
    size_t length = lengthText.empty() ? 0 : std::stoul(lengthText);
    if (length > kMaxRequest) return false;
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < length) {
        long n = connection.Read(buffer, sizeof buffer);
        if (n <= 0) return false;
        request.body.append(buffer, static_cast<size_t>(n));
    }
    request.body.resize(length);
    return true;
}

std::string Head(int status, const std::string& lengthLine) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Status") +
           "\r\nContent-Type: text/xml\r\n" + lengthLine + "Connection: close\r\n\r\n";
}

}  // namespace

UpdateTestServer::UpdateTestServer(const Options& opts) : options(opts) {
    static const bool ignored = [] {
        signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)ignored;
    if (options.tls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, options.certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, options.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(ctx);
            throw std::runtime_error("update test server: cannot load " + options.certFile);
        }
        sslCtx = ctx;
    }
    listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd < 0 || bind(listenFd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listenFd, 16) != 0 ||
        getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("update test server: cannot listen");
    port = ntohs(address.sin_port);
    thread = std::thread([this] { Run(); });
}

UpdateTestServer::~UpdateTestServer() {
    stopping = true;
    if (thread.joinable()) thread.join();
    close(listenFd);
    SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx));
}

std::string UpdateTestServer::Address() const {
    return std::string(options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
           "/cgi-bin/upgradeapp.cgi";
}

void UpdateTestServer::SetScenario(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex);
    options.scenario = folder;
}

std::vector<RecordedRequest> UpdateTestServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return requests;
}

std::string UpdateTestServer::AnswerFor(const std::string& requestBody) {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(mutex);
        folder = options.scenario;
    }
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

void UpdateTestServer::Run() {
    std::vector<std::thread> workers;
    while (!stopping) {
        pollfd p{listenFd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        timeval tv{kSocketTimeoutSeconds, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        workers.emplace_back([this, fd] { Serve(fd); });
    }
    for (std::thread& worker : workers) worker.join();
}

void UpdateTestServer::Serve(int fd) {
    SSL* ssl = nullptr;
    if (sslCtx) {
        ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx));
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) != 1) {
            ERR_clear_error();
            SSL_free(ssl);
            close(fd);
            return;
        }
    }
    Connection connection(fd, ssl);
    RecordedRequest request;
    if (!ReadPost(connection, request)) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(request);
    }
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(mutex);
        folder = options.scenario;
    }
    Scenario scenario = LoadScenario(folder);
    const std::string& mode = scenario.mode;
    if (mode == "huge-body") {
        if (!connection.Write(Head(scenario.httpStatus, "Content-Length: 68719476736\r\n"))) return;
        std::string filler(1 << 16, 'A');
        while (!stopping && connection.Write(filler)) {
        }
        return;
    }
    std::string body;
    if (mode == "invalid-xml")
        body = "<?xml version=\"1.0\"?>\n<ORV><Response><Body status=\"ok\"></ORV>\n";
    else if (mode == "fails-schema")
        body = "<?xml version=\"1.0\"?>\n<ORV><Unexpected/></ORV>\n";
    else if (mode != "empty-body")
        body = AnswerFor(request.body);
    if (mode == "no-content-length") {
        if (!connection.Write(Head(scenario.httpStatus, "Transfer-Encoding: chunked\r\n"))) return;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", body.size());
        connection.Write(size + body + "\r\n0\r\n\r\n");
        return;
    }
    std::string head =
        Head(scenario.httpStatus, "Content-Length: " + std::to_string(body.size()) + "\r\n");
    if (mode == "held-back") {
        connection.Write(head + body.substr(0, body.size() / 2));
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!stopping && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return;
    }
    if (connection.Write(head)) connection.Write(body);
}

}  // namespace orvtest
