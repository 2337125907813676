// The compact text of a JSON document, byte for byte what jsoncpp's stream
// writer gives without indentation or comments, made without a stream: a
// small call writes a response and a log line or two, and the stream writer
// spent more on its stream and layout checks than on the text.
#pragma once

#include <json/value.h>

#include <string>

#include "logging/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

// Appends the text of `value` to `out`. Texts that are not UTF-8 are
// written with U+FFFD for each maximal invalid part; false when there was
// such a part in a text or a member name.
bool AppendCompactJson(const Json::Value& value, std::string& out);

}  // namespace ORVBRENMARHOST_NAMESPACE
