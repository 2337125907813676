// Tamsel takes no arguments: everything it needs is beside it. Ones given by
// mistake ("--help") are named on stderr and change nothing, not even the
// exit code, which a calling script reads as the outcome of the rewrite.
#include <iostream>

#include "tools/manifest/ManifestWriter.h"

int main(int argc, char**) {
    if (argc > 1)
        std::cerr << "Tamsel: arguments are not used; it writes the path of the ORVBrenmarHost "
                     "beside it into the manifests beside it"
                  << std::endl;
    return orv::tools::RunManifestWriter(orv::tools::OwnExecutablePath(), std::cout, std::cerr);
}
