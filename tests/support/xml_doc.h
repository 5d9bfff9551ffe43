// Documents read back with libxml2, the way a player's XML parser reads them:
// well-formedness first, then the texts and attribute values it would see.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class XmlDoc {
 public:
  // Parses text strictly (no recovery, no network); Error() tells what failed.
  explicit XmlDoc(std::string_view text);
  // "" for a well-formed document, else the parser's first complaint with its line.
  const std::string& Error() const { return error_; }
  // What an XPath expression selects, in document order: the text of each
  // element (its CDATA sections and entities resolved) or attribute value.
  std::vector<std::string> Select(const std::string& xpath) const;

 private:
  std::string error_;
  std::shared_ptr<void> doc_;  // the libxml2 document; null when the text did not parse
};

}  // namespace testsupport
