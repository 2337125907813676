// The host's side of the frame channel to the browser: the one writer of
// frames and the messages the host sends besides response chunks.
#pragma once

#include <string>

#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

// Moves the frame channel onto a private duplicate of fd 1 and points fd 1
// at stderr, so that nothing printing to stdout can land inside a frame.
// False when the duplicate cannot be made (frames then keep using fd 1).
bool OpenFrameChannel();
// Frames go to `fd` from now on; the caller keeps it open. For tests.
void SetFrameChannel(int fd);
int GetFrameChannel();

// One frame: the byte count, 4 bytes little-endian, then the text. False when
// the write fails (a closed pipe).
bool WriteFrame(int fd, const std::string& text);

// Writes one whole frame to the frame channel; frames of different threads
// never interleave. A failed write is logged, not raised.
void SendStdoutMessage(const std::string& text);

// The message texts, built by hand in a fixed member order.
std::string ErrorMessageText(int code, const std::string& content);
std::string DirectiveText(const std::string& content);

void SendErrorMessage(const int& code, const std::string& content);
void SendExtensionIDDirective();
void SendUpgradingDirective();
void SendUpgradingAxDirective();

}  // namespace ORVBRENMARHOST_NAMESPACE
