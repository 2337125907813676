// The host program: started by a browser with its stdin and stdout on pipes.
#include <string>
#include <vector>

#include "host/TextUtils.h"
#include "program/HostProcess.h"

int main(int argc, char** argv) {
    using namespace ORVBRENMARHOST_NAMESPACE;
    std::vector<std::wstring> wide;
    wide.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) wide.push_back(NarrowToWide(argv[i], "UTF-8"));
    std::vector<wchar_t*> pointers;
    for (std::wstring& argument : wide) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return wmain(argc, pointers.data());
}
