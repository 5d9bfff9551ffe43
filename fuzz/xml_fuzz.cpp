// Whatever bytes a stored value holds, the document that takes it as element
// text, as attribute values in either quote and as a CDATA section is one
// that an XML parser reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <libxml/parser.h>

#include "platform/xml.h"

namespace {
void quiet(void*, const char*, ...) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool silenced = (xmlSetGenericErrorFunc(nullptr, quiet), true);
  (void)silenced;
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r a=\"" + platform::XmlAttr(value, '"') +
                          "\" b='" + platform::XmlAttr(value, '\'') + "'>" + platform::XmlText(value) + "<c>" +
                          platform::XmlCdata(value) + "</c></r>";
  xmlDocPtr parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "value.xml", nullptr, XML_PARSE_NONET);
  if (!parsed) std::abort();
  xmlFreeDoc(parsed);
  return 0;
}
