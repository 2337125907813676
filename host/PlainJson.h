// The JSON nearly every message is made of, read and written without the
// general machinery of jsoncpp: objects, arrays, whole numbers, true, false,
// null and strings without escapes. Anything else is left to jsoncpp, so a
// document reads and writes exactly as jsoncpp reads and writes it.
#pragma once

#include <json/value.h>

#include <string>
#include <string_view>

#include "host/HostNamespace.h"

namespace ORVBRENMARHOST_NAMESPACE {

// Reads `text` into `out` when it is plain JSON, the value jsoncpp's reader
// gives for it; false, with `out` untouched, for any other text.
bool ReadPlainJson(std::string_view text, Json::Value& out);

// True for text jsoncpp's writer puts between quotes as it is: printable
// ASCII without quotes or backslashes.
bool IsPlainJsonText(const char* begin, const char* end);

// Appends the compact text jsoncpp's writer gives for `value` when it holds
// only plain JSON with printable ASCII text; false otherwise, with `out`
// then holding a part of the text.
bool WritePlainJson(const Json::Value& value, std::string& out);

}  // namespace ORVBRENMARHOST_NAMESPACE
