/*
 * Checks who sits at the other ends of the host's stdin and stdout pipes before any message is
 * handled. It reads the parent's and grandparent's process stamps and finds which of them hold
 * each pipe end, so that the browser (server) and any shell in between (client) are known. It then
 * reads their executables, requires the browser's file to be under root's control or named in the
 * machine's trusted list, and requires a separate client to be a system shell. SecurityCheck fixes
 * the order: GetBrowserAndCmdPID records the stamps and images that the later checks and
 * PeersUnchanged compare against. The parsed origin is published to a mutex-guarded global only
 * after every check passes.
 */
#include "host/Security.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "host/HostException.h"
#include "host/HostGlobals.h"
#include "host/TextUtils.h"
#include "logging/Logger.h"
#include "platform/Registry.h"

namespace ORVBRENMARHOST_NAMESPACE {

namespace {

using orv::platform::FileTrust;
using orv::platform::Holding;
using orv::platform::PipeEnd;

constexpr wchar_t kChromeOriginPrefix[] = L"chrome-extension://";
// This id, together with kControlFirstArgument as argv[1], marks the browser control's own command
// line rather than an extension's.
constexpr char kControlComponentId[] = "ORVBrenmarActiveX";
constexpr wchar_t kControlFirstArgument[] = L"--parent-window=0";
// Machine-only list of further browsers: every string value is a path.
constexpr char kTrustedBrowsersSubkey[] = "\\TrustedBrowsers";
// The system shells a browser may start its host through.
constexpr const char* kSystemShells[] = {"/bin/sh", "/bin/bash"};

// Guards g_verifiedOrigin, which SecurityCheck writes and VerifiedCallerOrigin reads, possibly
// from other threads.
std::mutex g_verifiedMutex;
CallerOrigin g_verifiedOrigin;

std::string Utf8(const std::wstring& text) { return WideToNarrow(text, false); }

// The folder part of a path: "/usr/bin/chrome" gives "/usr/bin", "/chrome" gives "/", and a bare
// "chrome" gives "".
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The ids of one pipe's peers: the client is the parent when it holds
// either end (a shell in between holds ours); the server, the browser, is
// the nearest of parent and grandparent that holds the other end.
struct PipePeers {
    // Stays 0 when the descriptor is not a pipe; client and server stay 0 when no process was
    // found holding the end.
    unsigned long inode = 0;
    pid_t client = 0;
    pid_t server = 0;
};

// The peers of stdin and of stdout, from one reading of the parent's
// descriptors and at most one of the grandparent's.
std::array<PipePeers, 2> PeersOf(const std::array<int, 2>& fds, pid_t parent, pid_t grandparent) {
    std::array<PipePeers, 2> peers;
    std::array<std::optional<PipeEnd>, 2> ours;
    // Two entries per pipe that was found, so a pipe's entries sit at `at` and `at + 1`, counting
    // found pipes only: if stdout is no pipe, stdin's are at 0 and 1.
    std::vector<PipeEnd> asked;  // the other end, then ours, of each pipe
    for (std::size_t i = 0; i < fds.size(); ++i) {
        ours[i] = orv::platform::PipeOfDescriptor(fds[i]);
        if (!ours[i]) continue;
        peers[i].inode = ours[i]->inode;
        // The other end of the same pipe: same inode, the opposite direction.
        asked.push_back(PipeEnd{ours[i]->inode, !ours[i]->writeEnd});
        asked.push_back(*ours[i]);
    }
    // Without a parent or any pipe, all peers stay 0, and ReadPeerImage later refuses the pid 0.
    if (parent <= 0 || asked.empty()) return peers;
    const std::vector<Holding> byParent = orv::platform::ProcessHoldsPipeEnds(parent, asked);
    std::vector<PipeEnd> askGrandparent;
    std::array<bool, 2> needsGrandparent{};
    for (std::size_t i = 0, at = 0; i < fds.size(); ++i) {
        if (!ours[i]) continue;
        const std::size_t other = at, own = at + 1;
        at += 2;
        // The parent holds the browser's end, so it started the host itself and is both client and
        // server.
        if (byParent[other] == Holding::Holds) {
            peers[i].client = peers[i].server = parent;
            continue;
        }
        // The parent holds only our end: it is a shell in between, and the browser's end is looked
        // for in the grandparent.
        if (byParent[own] == Holding::Holds) peers[i].client = parent;
        if (grandparent > 0) {
            needsGrandparent[i] = true;
            askGrandparent.push_back(asked[other]);
        }
    }
    // The grandparent is read once, for all pipes that need it.
    if (askGrandparent.empty()) return peers;
    const std::vector<Holding> byGrandparent =
        orv::platform::ProcessHoldsPipeEnds(grandparent, askGrandparent);
    for (std::size_t i = 0, at = 0; i < fds.size(); ++i) {
        if (!needsGrandparent[i]) continue;
        // Answers come back in the order askGrandparent was filled, so `at` advances only for
        // pipes that asked.
        if (byGrandparent[at++] == Holding::Holds) peers[i].server = grandparent;
    }
    return peers;
}

// Missing peers are only logged here; GetBrowserAndCmdPID decides by comparing the stdin and
// stdout results.
void LogPeers(Logger* logger, const PipePeers& peers, const wchar_t* handleFormat,
              const wchar_t* name) {
    logger->DebugF(handleFormat, peers.inode);
    if (peers.client)
        logger->DebugF(L"GetBrowserAndCmdPID: client PID from %ls handle: %lu", name,
                       static_cast<unsigned long>(peers.client));
    else
        logger->ErrorF(L"GetBrowserAndCmdPID: unable to get client PID from %ls handle", name);
    if (peers.server)
        logger->DebugF(L"GetBrowserAndCmdPID: server PID from %ls handle: %lu", name,
                       static_cast<unsigned long>(peers.server));
    else
        logger->ErrorF(L"GetBrowserAndCmdPID: unable to get server PID from %ls handle", name);
}

// The executable of one peer; raises kHostSecurity with the texts of that peer.
orv::platform::ProcessImage ReadPeerImage(Logger* logger, pid_t pid, const char* openFailure,
                                          const char* readFailure) {
    // A pid of 0 or less, or one whose stamp cannot be read, raises `openFailure`.
    if (pid <= 0 || !orv::platform::ReadProcessStamp(pid))
        ThrowHostException(kHostSecurity, openFailure);
    int error = 0;
    std::optional<orv::platform::ProcessImage> image = orv::platform::ReadProcessImage(pid, &error);
    if (!image) {
        // The platform call reports its error through `error`, so errno is set for
        // GetLastErrorText to turn into number and text.
        errno = error;
        uint32_t code = 0;
        std::string text = GetLastErrorText(&code);
        logger->DebugF(L"GetBrowserAndCmdPID: WinApi last error: number: 0x%08xL, string: %ls",
                       code, Wide(text).c_str());
        ThrowHostException(kHostSecurity, std::string(readFailure) + text);
    }
    return *image;
}

// Paths the machine's registry names as further trusted browsers. A
// machine hive that cannot be read names none.
// The file itself is compared, not its name: a deleted program's old path
// may meanwhile lead to a listed one.
bool InTrustedBrowserList(Logger* logger, const struct stat& file) {
    // Any RegistryError ends the search with a warning and no match, so a broken hive only narrows
    // what is trusted.
    try {
        orv::platform::RegistryHive hive =
            orv::platform::LoadHive(orv::platform::Hive::LocalMachine);
        for (const orv::platform::RegistryValue& value :
             hive.Values(g_hostRegistryKey + kTrustedBrowsersSubkey)) {
            // Non-string values are skipped; an empty path, or one that stat cannot reach, matches
            // nothing.
            if (value.type != orv::platform::kRegString) continue;
            std::string listed = value.Text();
            struct stat st {};
            if (!listed.empty() && stat(listed.c_str(), &st) == 0 && st.st_dev == file.st_dev &&
                st.st_ino == file.st_ino)
                return true;
        }
    } catch (const orv::platform::RegistryError& e) {
        logger->WarnF(L"VerifyEmbeddedSignature: unable to read the trusted browsers: %ls",
                      Wide(e.what()).c_str());
    }
    return false;
}

// Why a browser's file is refused, as a person can mend it.
const wchar_t* TrustReason(FileTrust trust) {
    switch (trust) {
        case FileTrust::NotRootOwned:
            return L"is not owned by root";
        case FileTrust::WritableByOthers:
            return L"is writable by others than root";
        case FileTrust::FolderNotTrusted:
            return L"lies in a folder not owned by root or writable by others";
        case FileTrust::NotRegularFile:
            return L"is not a regular file";
        // Unreadable and any other value share this text.
        default:
            return L"cannot be read";
    }
}

}  // namespace

CallerOrigin ParseCallerOrigin(int argc, wchar_t** argv) {
    CallerOrigin origin;
    // Only one or two arguments can carry an origin.
    if (argc < 2 || argc > 3 || !argv) return origin;
    const size_t prefixLength = std::wcslen(kChromeOriginPrefix);
    for (int i = 1; i < argc; ++i) {
        std::wstring arg = argv[i] ? argv[i] : L"";
        if (arg.compare(0, prefixLength, kChromeOriginPrefix) != 0) continue;
        std::wstring id = arg.substr(prefixLength);
        if (id.size() < 2 || id.back() != L'/') continue;
        id.pop_back();
        if (id.find(L'/') != std::wstring::npos) continue;
        origin.extensionId = Utf8(id);
        if (origin.extensionId.empty()) continue;
        // BrowserControl needs exactly two arguments, argv[1] equal to kControlFirstArgument, the
        // origin in argv[2] and the component id; everything else that matched is a Chrome
        // extension.
        bool control = argc == 3 && i == 2 && argv[1] &&
                       std::wcscmp(argv[1], kControlFirstArgument) == 0 &&
                       origin.extensionId == kControlComponentId;
        origin.kind = control ? CallerOrigin::BrowserControl : CallerOrigin::ChromeExtension;
        return origin;
    }
    // Drops anything left from a rejected Chrome candidate before the Firefox form is tried.
    origin.extensionId.clear();
    // Firefox passes the absolute path of the manifest, then the extension id.
    if (argc == 3 && argv[1] && argv[2] && argv[1][0] == L'/' && argv[2][0] != L'\0' &&
        argv[2][0] != L'-') {
        origin.manifestPath = Utf8(argv[1]);
        origin.extensionId = Utf8(argv[2]);
        if (!origin.manifestPath.empty() && !origin.extensionId.empty()) {
            origin.kind = CallerOrigin::FirefoxExtension;
            return origin;
        }
    }
    // Anything else gives kind None with empty strings.
    return CallerOrigin{};
}

// A wrong argument count is only logged: the arguments stay empty and the origin None, while the
// pipe checks still run in SecurityCheck.
Security::Security(int argc, wchar_t** argv) : logger(new Logger(L"Security")) {
    if (argc != 2 && argc != 3) {
        logger->Error(L"Security: wrong argument count.");
        return;
    }
    firstArgument = argv[1] ? argv[1] : L"";
    logger->InfoF(L"Security: argv[1]='%ls'", firstArgument.c_str());
    if (argc == 3) {
        secondArgument = argv[2] ? argv[2] : L"";
        logger->InfoF(L"Security: argv[2]='%ls'", secondArgument.c_str());
    }
    origin = ParseCallerOrigin(argc, argv);
}

// Copying is deleted, so each logger is deleted by its one owner.
Security::~Security() { delete logger; }

void Security::SecurityCheck() {
    std::wstring browserPath, clientPath;
    // Must run first: it records the images and stamps that the checks below and PeersUnchanged
    // compare with.
    GetBrowserAndCmdPID(browserPath, clientPath);
    if (!VerifyEmbeddedSignature(browserPath.c_str()))
        ThrowHostException(kHostSecurity, "Invalid browser process signature.");
    logger->Info(L"SecurityCheck: browser process signature verified.");
    // A client other than the browser is a shell in between and must be a system shell; the
    // browser type is detected only in this case, so it stays UnknownBrowser when the browser
    // started the host itself.
    if (clientPath != browserPath) {
        if (!CheckCmdPath(clientPath.c_str()))
            ThrowHostException(kHostSecurity, "invalid cmd.exe path.");
        logger->Info(L"SecurityCheck: cmd.exe path verified.");
        GetBrowser(browserPath);
    } else {
        logger->Info(L"SecurityCheck: client process path is the same as browser.");
    }
    // A parent that died or ran another program during the reads leaves what
    // was read describing some other process.
    if (!PeersUnchanged()) {
        logger->Error(
            L"SecurityCheck: a process at the other end of the pipes changed during the check.");
        ThrowHostException(kHostSecurity, "Failed to open browser process.");
    }
    // The origin is published only once every check has passed.
    std::lock_guard<std::mutex> lock(g_verifiedMutex);
    g_verifiedOrigin = origin;
}

void Security::GetBrowserAndCmdPID(std::wstring& browserPath, std::wstring& clientPath) {
    pid_t parent = getppid();
    // A stamp that cannot be read becomes a default stamp; the grandparent is the parent recorded
    // in the parent's own stamp.
    parentStamp = orv::platform::ReadProcessStamp(parent).value_or(orv::platform::ProcessStamp{});
    grandparentStamp =
        orv::platform::ReadProcessStamp(parentStamp.parent).value_or(orv::platform::ProcessStamp{});

    // stdout is asked first, matching the order of the bound names.
    const auto [out, in] =
        PeersOf({STDOUT_FILENO, STDIN_FILENO}, parentStamp.pid, grandparentStamp.pid);
    LogPeers(logger, out, L"GetBrowserAndCmdPID: STDOUT handle (Out named pipe handle) id: %lx",
             L"STDOUT");
    LogPeers(logger, in, L"GetBrowserAndCmdPID: STDIN handle (In pipe handle) id: %lx", L"STDIN");
    // Both pipes must lead to the same client and the same server.
    if (in.client != out.client) ThrowHostException(kHostSecurity, "inClientPID != outClientPID");
    if (in.server != out.server) ThrowHostException(kHostSecurity, "inServerPID != outServerPID");

    browserImage = ReadPeerImage(logger, in.server, "Failed to open browser process.",
                                 "Failed to get browser process handle. WinApi error: ");
    // Tells PeersUnchanged whether the grandparent's stamp must also be checked again.
    browserIsGrandparent = in.server != parentStamp.pid;
    browserPath = Wide(browserImage.path);
    logger->DebugF(L"GetBrowserAndCmdPID: browser filepath is: %ls", browserPath.c_str());

    // A browser that started the host itself is read once.
    clientImage = in.client == in.server
                      ? browserImage
                      : ReadPeerImage(logger, in.client, "Failed to open cmd.exe process.",
                                      "Failed to get cmd.exe process handle. WinApi error: ");
    clientPath = Wide(clientImage.path);
    logger->DebugF(L"GetBrowserAndCmdPID: cmd filepath is: %ls", clientPath.c_str());
    // Lets the signature and shell checks judge the recorded images instead of fresh looks at the
    // paths.
    peersRead = true;
    // Set by comparing paths, so only when the client is the browser's own program.
    if (clientPath == browserPath) browserProcessId = static_cast<unsigned long>(in.server);
}

bool Security::PeersUnchanged() const {
    // Fails when the reads never happened or the host was moved to another parent.
    if (!peersRead || getppid() != parentStamp.pid) return false;
    // A stamp that cannot be read again compares unequal and fails.
    if (orv::platform::ReadProcessStamp(parentStamp.pid) != parentStamp) return false;
    pid_t browser = parentStamp.pid;
    if (browserIsGrandparent) {
        if (orv::platform::ReadProcessStamp(grandparentStamp.pid) != grandparentStamp) return false;
        browser = grandparentStamp.pid;
    }
    int error = 0;
    std::optional<orv::platform::ProcessImage> now =
        orv::platform::ReadProcessImage(browser, &error);
    // The browser must still run the same file, by device and inode, as was first read.
    return now && now->file.st_dev == browserImage.file.st_dev &&
           now->file.st_ino == browserImage.file.st_ino;
}

bool Security::VerifyEmbeddedSignature(const wchar_t* path) {
    std::wstring widePath = path ? path : L"";
    std::string file = Utf8(widePath);
    // The browser's own file is judged by what the process runs, which may
    // have been replaced on disk since it started.
    struct stat st {};
    // The recorded browser path uses the recorded stat of the running file, not a fresh stat of
    // the name.
    bool known = peersRead && file == browserImage.path;
    if (known)
        st = browserImage.file;
    else if (file.empty() || stat(file.c_str(), &st) != 0)
        st.st_mode = 0;

    FileTrust trust = st.st_mode == 0 ? FileTrust::Unreadable : orv::platform::CheckRootFile(st);
    // The folder is checked only once the file itself passes.
    if (trust == FileTrust::Trusted) trust = orv::platform::CheckRootFolders(FolderOf(file));
    // The trusted list can admit a readable file that failed the root checks; it is matched by
    // device and inode.
    if (trust == FileTrust::Trusted || (st.st_mode != 0 && InTrustedBrowserList(logger, st))) {
        logger->DebugF(
            L"VerifyEmbeddedSignature: The file '%ls' is signed and the signature was verified.",
            widePath.c_str());
        return true;
    }
    switch (trust) {
        case FileTrust::NotRootOwned:
            logger->WarnF(L"VerifyEmbeddedSignature: The file '%ls' is not signed.",
                          widePath.c_str());
            break;
        case FileTrust::WritableByOthers:
        case FileTrust::FolderNotTrusted:
            logger->WarnF(
                L"VerifyEmbeddedSignature: The signature of file '%ls' is present, but not "
                L"trusted.",
                widePath.c_str());
            break;
        default:
            logger->WarnF(
                L"VerifyEmbeddedSignature: An unknown error occurred trying to verify the "
                L"signature of the '%ls' file.",
                widePath.c_str());
            break;
    }
    // What the lines above mean here: the Windows words, the Linux reason.
    logger->WarnF(
        L"VerifyEmbeddedSignature: '%ls' %ls; the machine key's TrustedBrowsers "
        L"names further browsers.",
        widePath.c_str(), TrustReason(trust));
    return false;
}

bool Security::CheckCmdPath(const wchar_t* path) {
    std::string candidate = Utf8(path ? path : L"");
    // Both sides are compared after ResolvedPath, and an empty resolution matches no shell.
    std::string resolved = orv::platform::ResolvedPath(candidate);
    // The client's own path is judged by the file it runs: once that file is
    // deleted, its old name may lead anywhere.
    bool known = peersRead && candidate == clientImage.path;
    for (const char* shell : kSystemShells) {
        std::string projected = orv::platform::ResolvedPath(shell);
        if (projected.empty()) continue;
        logger->DebugF(L"CheckCmdPath: projected cmd filepath: %ls", Wide(projected).c_str());
        if (resolved.empty() || resolved != projected) continue;
        struct stat st {};
        // For paths other than the recorded client, a matching path is enough; for the recorded
        // client, its image must not be deleted and the shell's file must be the very file it
        // runs.
        if (!known ||
            (!clientImage.deleted && stat(projected.c_str(), &st) == 0 &&
             st.st_dev == clientImage.file.st_dev && st.st_ino == clientImage.file.st_ino))
            return true;
    }
    return false;
}

void Security::GetBrowser(std::wstring browserPath) {
    static const struct {
        const wchar_t* text;
        BrowserType type;
        const wchar_t* name;
    } kBrowsers[] = {
        {L"chrome", Chrome, L"Chrome"},
        // Chromium is Chrome's family; Debian ships it as /usr/lib/chromium/chromium.
        {L"chromium", Chrome, L"Chrome"},
        {L"opera", Opera, L"Opera"},
        {L"firefox", Firefox, L"Firefox"},
        {L"iexplore", InternetExplorer, L"Internet Explorer"},
        {L"msedge", EdgeChromium, L"Microsoft Edge Chromium"},
        {L"edge", Edge, L"Microsoft Edge"},
    };
    // Linux programs carry no ".exe": the program's file name is searched.
    size_t slash = browserPath.rfind(L'/');
    // Only the file name is searched, so folder names cannot match.
    std::wstring name = slash == std::wstring::npos ? browserPath : browserPath.substr(slash + 1);
    browserType = UnknownBrowser;
    const wchar_t* found = L"unknown";
    // The first entry found in table order wins: "msedge" is listed before "edge" so that "msedge"
    // gives Edge Chromium, not Edge.
    for (const auto& browser : kBrowsers) {
        if (name.find(browser.text) != std::wstring::npos) {
            browserType = browser.type;
            found = browser.name;
            break;
        }
    }
    logger->InfoF(L"GetBrowser: detected browser: %ls", found);
}

CallerOrigin Security::VerifiedCallerOrigin() {
    std::lock_guard<std::mutex> lock(g_verifiedMutex);
    // A copy is returned under the lock, so callers need not hold it.
    return g_verifiedOrigin;
}

std::string GetLastErrorText(uint32_t* code) {
    // errno is read first, before any other call can change it.
    int error = errno;
    if (code) *code = static_cast<uint32_t>(error);
    if (error == 0) return {};
    char buffer[256];
    // This is the GNU form of strerror_r, which returns a pointer to either `buffer` or a static
    // string; the text is copied into the result.
    return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace ORVBRENMARHOST_NAMESPACE
