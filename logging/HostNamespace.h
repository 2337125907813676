#pragma once

// Namespace of the host's own classes; the HTTP client library has its own.
#define ORVBRENMARHOST_NAMESPACE ORVBrenmarHost
