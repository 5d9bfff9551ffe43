// Escaping for the XML documents this server writes by joining text pieces
// (the VAST and DAAST answers). Stored values go in as the companion
// application keeps them: a value it already escaped ("&amp;", "&#38;") is
// left as it is, and a value that needs nothing comes out byte for byte.
// Every function here is pure and safe from many threads.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Element text: "<" and ">" as entities, and every "&" that does not begin an
// entity or character reference as "&amp;".
std::string XmlText(std::string_view value);
// An attribute value delimited by quote ('"' or '\''): as XmlText, and the
// delimiting quote as its entity.
std::string XmlAttr(std::string_view value, char quote = '"');
// A whole CDATA section holding value; a "]]>" in value is split across two
// sections, so the value reads back unchanged.
std::string XmlCdata(std::string_view value);

}  // namespace platform
