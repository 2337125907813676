// Starting the program that applies a staged update after the host has
// ended: the maintenance tool found through the machine registry, or the
// updater program carried by the library "liborv_upgrade.so".
#pragma once

#include <string>

// Symbols of "liborv_upgrade.so": the updater program's bytes and their count.
#define ORVUPGR_UPDATER_DATA_SYMBOL "orv_upgrade_updater_data"
#define ORVUPGR_UPDATER_SIZE_SYMBOL "orv_upgrade_updater_size"

// A NULL pointer leaves its argument out. 7999 (started) or 8033.
int CallOrvUpkeep(int env, const wchar_t* op, const wchar_t* pp, const wchar_t* dp,
                  const wchar_t* msi, const wchar_t* msimethod, const wchar_t* msipar,
                  int msitimeout);

// The first `count` characters in the narrow code page (UTF-8); a
// character it cannot hold becomes '?'.
std::string WideToAnsi(const wchar_t* text, int count);
