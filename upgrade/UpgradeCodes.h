// Result codes of the upgrade library's functions. One list holds name, code
// and what the code means; the enumeration is made from it. Callers compare
// numbers, so the values never change; the names only make the code readable.
#pragma once

// X(name, code, meaning)
#define ORV_UPGRADE_CODE_MAP(X)                                                   \
    X(kUpgrOk, 0, "success")                                                      \
    X(kUpgrHandedOver, 7999, "an outside program finishes the update")            \
    X(kUpgrCryptoContext, 8001, "the digest context cannot be had or released")   \
    X(kUpgrHashObject, 8004, "no digest object")                                  \
    X(kUpgrHashData, 8005, "hashing file data failed")                            \
    X(kUpgrLogStream, 8009, "the log stream cannot be used")                      \
    X(kUpgrLogLevel, 8010, "level outside 0-3")                                   \
    X(kUpgrDigestLength, 8011, "digest text not 40 characters")                   \
    X(kUpgrDigestCharacter, 8012, "digest text not hexadecimal")                  \
    X(kUpgrHashOpen, 8013, "a file to hash cannot be opened")                     \
    X(kUpgrHashRead, 8014, "reading a file to hash failed")                       \
    X(kUpgrHashValue, 8015, "the digest value cannot be fetched")                 \
    X(kUpgrRequestBuild, 8016, "a request document cannot be built")              \
    X(kUpgrInvalidAnswer, 8017, "the server's answer is invalid")                 \
    X(kUpgrMaintenance, 8018, "the server's repository is being maintained")      \
    X(kUpgrConversion, 8019, "UTF-8 <-> wide conversion failed")                  \
    X(kUpgrServerError, 8020, "the server answered with an error")                \
    X(kUpgrTransport, 8021, "the HTTP(S) transport failed")                       \
    X(kUpgrRequestOther, 8022, "any other failure while a request ran")           \
    X(kUpgrNullArgument, 8023, "a required pointer is NULL")                      \
    X(kUpgrPathTooLong, 8024, "the program folder's path is too long")            \
    X(kUpgrNoProgramFolder, 8025, "the program folder does not exist")            \
    X(kUpgrScanFailed, 8026, "a system error while scanning")                     \
    X(kUpgrNoSystemFolder, 8027, "the system folder is unknown")                  \
    X(kUpgrStagingFailed, 8029, "a folder, the delete list, a file or its check") \
    X(kUpgrUpdaterPlacement, 8030, "the updater program cannot be put in place")  \
    X(kUpgrNotConfigured, 8031, "no loaded configuration")                        \
    X(kUpgrBackupFailed, 8032, "the backup of the installed program failed")      \
    X(kUpgrStartFailed, 8033, "the maintenance tool or updater cannot be started")

// The underlying type is int, so the values compare directly with the int results that the
// library's functions return.
enum UpgradeCode : int {
// Each X entry becomes "name = code," and the meaning column is dropped; for example, X(kUpgrOk,
// 0, "success") becomes "kUpgrOk = 0,". The codes are not contiguous (8002, 8003, 8006 to 8008 and
// 8028 are absent), so a code cannot serve as an array index.
#define ORV_UPGRADE_CODE_ENUM(name, code, meaning) name = code,
    // Any code added to the map becomes an enumerator here, and a duplicate name fails to compile.
    ORV_UPGRADE_CODE_MAP(ORV_UPGRADE_CODE_ENUM)
#undef ORV_UPGRADE_CODE_ENUM
};
