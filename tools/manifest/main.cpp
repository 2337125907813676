// Tamsel takes no arguments: everything it needs is beside it. One given by
// mistake ("--help") changes nothing.
#include <iostream>

#include "tools/manifest/ManifestWriter.h"

int main(int argc, char**) {
    if (argc > 1) {
        std::cerr << "usage: Tamsel (no arguments: it writes the path of the ORVBrenmarHost "
                     "beside it into the manifests beside it)"
                  << std::endl;
        return orv::tools::kUsage;
    }
    return orv::tools::RunManifestWriter(orv::tools::OwnExecutablePath(), std::cout);
}
