// Tamsel takes no arguments: everything it needs is beside it.
#include <iostream>

#include "tools/manifest/ManifestWriter.h"

int main() { return orv::tools::RunManifestWriter(orv::tools::OwnExecutablePath(), std::cout); }
