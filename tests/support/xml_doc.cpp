/*
 * Parses text into a libxml2 tree once, in the constructor, and runs XPath queries against it;
 * after a failed parse the tree stays null and queries return nothing.
 */
#include "support/xml_doc.h"

#include <libxml/parser.h>
#include <libxml/xpath.h>

namespace testsupport {

XmlDoc::XmlDoc(std::string_view text) {
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) {
    error_ = "no parser";
    return;
  }
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc || !ctxt->wellFormed) {
    // The error belongs to ctxt, so its message is copied before ctxt is freed below.
    const xmlError* e = xmlCtxtGetLastError(ctxt);
    error_ = e && e->message ? "line " + std::to_string(e->line) + ": " + e->message : "not well-formed";
    if (doc) xmlFreeDoc(doc);
  } else {
    // Copies of an XmlDoc share this tree, and the last one frees it.
    doc_ = std::shared_ptr<void>(doc, [](void* d) { xmlFreeDoc(static_cast<xmlDocPtr>(d)); });
  }
  xmlFreeParserCtxt(ctxt);
}

std::vector<std::string> XmlDoc::Select(const std::string& xpath) const {
  std::vector<std::string> out;
  if (!doc_) return out;
  xmlXPathContextPtr ctx = xmlXPathNewContext(static_cast<xmlDocPtr>(doc_.get()));
  xmlXPathObjectPtr found = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), ctx);
  // An invalid expression gives null, and one yielding a number, such as count(//a), has no node
  // set; both return an empty list.
  if (found && found->nodesetval) {
    for (int i = 0; i < found->nodesetval->nodeNr; ++i) {
      xmlChar* content = xmlNodeGetContent(found->nodesetval->nodeTab[i]);
      out.emplace_back(content ? reinterpret_cast<const char*>(content) : "");
      xmlFree(content);
    }
  }
  xmlXPathFreeObject(found);
  xmlXPathFreeContext(ctx);
  return out;
}

}  // namespace testsupport
