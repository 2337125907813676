// The floor of a host's start in C++: the C++ runtime and jsoncpp loaded,
// each frame read and parsed as JSON, every call answered with the text of
// the file named by argv[1]. What the host adds beyond the language and its
// JSON library shows against this one.
#include <json/json.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "support/Descriptors.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto size = static_cast<std::uint32_t>(text.size());
    const std::string answer = std::string(reinterpret_cast<const char*>(&size), 4) + text;

    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    std::string frame;
    for (;;) {
        std::uint32_t length = 0;
        if (!orvtest::ReadAll(0, &length, 4) || length == 0) return 0;
        frame.resize(length);
        if (!orvtest::ReadAll(0, frame.data(), length)) return 0;
        Json::Value message;
        if (!reader->parse(frame.data(), frame.data() + frame.size(), &message, nullptr)) return 1;
        const std::string type = message.get("type", "call").asString();
        if (type == "directive" && message["content"] == "close") return 0;
        if (type == "call" && !orvtest::WriteAll(1, answer.data(), answer.size())) return 1;
    }
}
