// The floor of a host round trip: reads every frame from stdin and answers
// each one that is not a confirmation with the same fixed frame, doing no
// other work. The answer's text is read once from the file named by argv[1].
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

bool ReadAll(int fd, void* data, std::size_t count) {
    auto bytes = static_cast<char*>(data);
    while (count > 0) {
        ssize_t n = read(fd, bytes, count);
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const std::string& data) {
    const char* bytes = data.data();
    std::size_t count = data.size();
    while (count > 0) {
        ssize_t n = write(fd, bytes, count);
        if (n <= 0) return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::uint32_t size = static_cast<std::uint32_t>(answer.size());
    std::string frame(reinterpret_cast<const char*>(&size), 4);
    frame += answer;

    std::string text;
    for (;;) {
        std::uint32_t length = 0;
        if (!ReadAll(0, &length, 4) || length == 0) return 0;
        text.resize(length);
        if (!ReadAll(0, text.data(), length)) return 0;
        if (text.find("\"close\"") != std::string::npos) return 0;
        if (text.find("\"confirm\"") != std::string::npos) continue;
        if (!WriteAll(1, frame)) return 1;
    }
}
