// Result codes of the upgrade library's functions. Callers compare numbers,
// so the values never change; the names only make the code readable.
#pragma once

enum UpgradeCode : int {
    kUpgrOk = 0,
    kUpgrHandedOver = 7999,        // an outside program finishes the update
    kUpgrCryptoContext = 8001,     // the digest context cannot be had or released
    kUpgrHashObject = 8004,        // no digest object
    kUpgrHashData = 8005,          // hashing file data failed
    kUpgrLogStream = 8009,         // the log stream cannot be used
    kUpgrLogLevel = 8010,          // level outside 0-3
    kUpgrDigestLength = 8011,      // digest text not 40 characters
    kUpgrDigestCharacter = 8012,   // digest text not hexadecimal
    kUpgrHashOpen = 8013,          // a file to hash cannot be opened
    kUpgrHashRead = 8014,          // reading a file to hash failed
    kUpgrHashValue = 8015,         // the digest value cannot be fetched
    kUpgrRequestBuild = 8016,      // a request document cannot be built
    kUpgrInvalidAnswer = 8017,     // the server's answer is invalid
    kUpgrMaintenance = 8018,       // the server's repository is being maintained
    kUpgrConversion = 8019,        // UTF-8 <-> wide conversion failed
    kUpgrServerError = 8020,       // the server answered with an error
    kUpgrTransport = 8021,         // the HTTP(S) transport failed
    kUpgrRequestOther = 8022,      // any other failure while a request ran
    kUpgrNullArgument = 8023,      // a required pointer is NULL
    kUpgrPathTooLong = 8024,       // the program folder's path is too long
    kUpgrNoProgramFolder = 8025,   // the program folder does not exist
    kUpgrScanFailed = 8026,        // a system error while scanning
    kUpgrNoSystemFolder = 8027,    // the system folder is unknown
    kUpgrStagingFailed = 8029,     // a folder, the delete list, a file or its check
    kUpgrUpdaterPlacement = 8030,  // the updater program cannot be put in place
    kUpgrNotConfigured = 8031,     // no loaded configuration
    kUpgrBackupFailed = 8032,      // the backup of the installed program failed
    kUpgrStartFailed = 8033,       // the maintenance tool or updater cannot be started
};
