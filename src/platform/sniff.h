// Content sniffing after the WHATWG MIME Sniffing standard (the algorithm of
// Go's http.DetectContentType): looks at the first 512 bytes at most.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The sniffed content type of data ("text/html; charset=utf-8", "text/plain; charset=utf-8",
// "application/octet-stream", ...).
std::string DetectContentType(std::string_view data);

}  // namespace platform
