// A scripted host for the control's tests. It behaves by the name it is
// started under (the control gives no arguments a test could choose), so a
// test links this program under the name of the behaviour it wants:
//   echo       answers every message with {"type":"echo","length":N,"content":base64}
//              (content only up to 64 KiB) and ends with 0 on "close"
//   extension  asks for the extension id first and hands the answer back
//              as {"type":"answer","content":base64}, then echoes
//   exit       ends at once with 1
//   hang       neither reads nor writes until it is killed
//   flood      writes messages without pause while it echoes
//   oversize   announces a message above the host's output limit
//   empty      sends a message of 0 bytes
//   deaf       closes its input, says {"type":"deaf"} and stays, output open
//   utf8       sends {"type":"text","content":"é ř"}, then echoes
// Each start is noted first, as a line in "<mode>.starts" beside the link.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "Kestrix/interface/ControlText.h"
#include "support/Descriptors.h"

namespace {

using orv::kestrix::Base64Encode;

bool WriteLength(uint32_t size) {
    const char bytes[4] = {static_cast<char>(size), static_cast<char>(size >> 8),
                           static_cast<char>(size >> 16), static_cast<char>(size >> 24)};
    return orvtest::WriteAll(STDOUT_FILENO, bytes, 4);
}

bool Send(const std::string& text) {
    return WriteLength(static_cast<uint32_t>(text.size())) &&
           orvtest::WriteAll(STDOUT_FILENO, text.data(), text.size());
}

std::optional<std::string> Receive() {
    unsigned char header[4];
    if (!orvtest::ReadAll(STDIN_FILENO, reinterpret_cast<char*>(header), 4)) return std::nullopt;
    const uint32_t size =
        header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
    std::string text(size, '\0');
    if (!orvtest::ReadAll(STDIN_FILENO, text.data(), size)) return std::nullopt;
    return text;
}

std::string Base64(const std::string& bytes) {
    return Base64Encode(bytes.data(), static_cast<int>(bytes.size()));
}

int Echo() {
    for (;;) {
        std::optional<std::string> text = Receive();
        if (!text) return 1;
        if (*text == "{\"type\":\"directive\",\"content\":\"close\"}") return 0;
        std::string reply = "{\"type\":\"echo\",\"length\":" + std::to_string(text->size());
        if (text->size() <= 65536) reply += ",\"content\":\"" + Base64(*text) + "\"";
        if (!Send(reply + "}")) return 1;
    }
}

}  // namespace

int main(int, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    const std::string mode = slash ? slash + 1 : argv[0];
    if (FILE* starts = std::fopen((std::string(argv[0]) + ".starts").c_str(), "a")) {
        std::fprintf(starts, "%d\n", static_cast<int>(getpid()));
        std::fclose(starts);
    }
    if (mode == "echo") return Echo();
    if (mode == "extension") {
        if (!Send("{\"type\":\"directive\",\"content\":\"extensionID\"}")) return 1;
        std::optional<std::string> answer = Receive();
        if (!answer || !Send("{\"type\":\"answer\",\"content\":\"" + Base64(*answer) + "\"}"))
            return 1;
        return Echo();
    }
    if (mode == "exit") return 1;
    if (mode == "hang") {
        for (;;) pause();
    }
    if (mode == "flood") {
        std::thread([] {
            for (long n = 0;; ++n)
                if (!Send("{\"type\":\"tick\",\"n\":" + std::to_string(n) + "}")) std::_Exit(1);
        }).detach();
        for (;;) {
            std::optional<std::string> text = Receive();
            if (!text || *text == "{\"type\":\"directive\",\"content\":\"close\"}")
                std::_Exit(text ? 0 : 1);
        }
    }
    if (mode == "oversize") {
        WriteLength(0x100001);
        for (;;) pause();
    }
    if (mode == "empty") {
        WriteLength(0);
        for (;;) pause();
    }
    if (mode == "deaf") {
        close(STDIN_FILENO);
        Send("{\"type\":\"deaf\"}");
        for (;;) pause();
    }
    if (mode == "utf8") {
        if (!Send("{\"type\":\"text\",\"content\":\"\xC3\xA9 \xC5\x99\"}")) return 1;
        return Echo();
    }
    return 2;
}
