// Percent-encoding of proxy credentials, for the proxy settings' reader and
// the proxy options alike.
#pragma once

#include <string>

namespace ORVHttpClientLib {

// Percent-encodes every byte but letters, digits and "-._~".
std::string PercentEncode(const std::string& text);

}  // namespace ORVHttpClientLib
