// The upgrade library's configuration record: where the update script lives,
// how the client names itself, which folders hold the program, the downloads
// and the answer schemas, which version is installed, the user's language and
// whether the updater runs elevated. Folders end in the platform's separator.
#pragma once

#include <string>
#include <vector>

#define ORVUPGR_EXPORT __attribute__((visibility("default")))

// User language.
enum Jazyk : int { Cestina = 0, Slovenstina = 1, Jiny = 2 };

class ORVUPGR_EXPORT Config {
  public:
    Config();

    // 1 when every value that carries a bit has been accepted.
    int isLoaded();

    // Each returns 1 when it accepts the value and 0 when it refuses it; a
    // refused value leaves the earlier one in place.
    int setClientApp(std::string clientApp);  // 1-32 bytes
    int setDistroID(std::string distroId);    // 1-32 bytes
    int setAddress(std::string address);
    int setAgentName(std::wstring agentName);
    int setAgentName(const wchar_t* agentName);
    int setProgramPath(std::wstring path);
    int setProgramPath(const wchar_t* path);
    int setVersion(std::vector<unsigned int> version);  // at least one component
    int setDownloadPath(std::wstring path);
    int setDownloadPath(const wchar_t* path);
    int setDllPath(std::wstring path);
    int setDllPath(const wchar_t* path);
    int setLang(Jazyk lang);
    int setRelaxNGPath(std::string path);
    int setLogFilename(std::wstring name);
    int setLogFilename(const wchar_t* name);
    int setExecuteFilename(std::wstring name);
    int setExecuteFilename(const wchar_t* name);
    void setRunAsAdmin(int runAsAdmin);

    std::string getClientApp();
    std::string getDistroID();
    std::string getAddress();
    const char* getAddressP();
    std::wstring getAgentName();
    const wchar_t* getAgentNameP();
    std::wstring getProgramPath();
    const wchar_t* getProgramPathP();
    std::wstring getDllPath();
    const wchar_t* getDllPathP();
    std::wstring getDownloadPath();
    const wchar_t* getDownloadPathP();
    std::wstring getLogFilename();
    const wchar_t* getLogFilenameP();
    std::wstring getExecuteFilename();
    const wchar_t* getExecuteFilenameP();
    std::string getRelaxNGPath();
    // The stored vector itself: a change through it changes the Config.
    std::vector<unsigned int>* getVersion();
    Jazyk getLang();
    int getRunAsAdmin();

  private:
    std::string clientApp;
    std::string distroId;
    std::string address;
    std::wstring agentName;
    std::wstring programPath;
    std::wstring dllPath;
    std::wstring downloadPath;
    std::wstring logFilename;
    std::wstring executeFilename;
    std::string relaxNGPath;
    unsigned int loadedMask;
    std::vector<unsigned int> version;
    Jazyk lang;
    int runAsAdmin;
};
