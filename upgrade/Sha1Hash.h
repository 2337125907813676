// A SHA-1 digest held as 40 upper-case hexadecimal digits (or empty): computed
// over files, loaded from the update server's answers and compared when file
// lists are merged and staged files checked. Results are the upgrade
// library's codes; failures are also written to the upgrade log.
#pragma once

#include <string>

#include "upgrade/Config.h"

class ORVUPGR_EXPORT Sha1Hash {
  public:
    Sha1Hash();
    Sha1Hash(const Sha1Hash& other);
    ~Sha1Hash();
    Sha1Hash operator=(const Sha1Hash& other);

    bool operator==(const Sha1Hash& other) const;
    bool operator!=(const Sha1Hash& other) const;

    std::string print() const;
    // 0, 8011 (not 40 characters; value kept) or 8012 (not hexadecimal; value emptied).
    int loadFromString(std::string text);
    int loadFromWString(std::wstring text);
    // 0, 8004 (no context: init() first), 8005, 8013, 8014, 8015; 8023 for a
    // NULL path. The value stays on failure.
    int calcFromFile(std::wstring path);
    int calcFromFile(const wchar_t* path);

    // The digest context shared by every object: 0 or 8001.
    static int init();
    static int close();

  private:
    std::string value;
};
