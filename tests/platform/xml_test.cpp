#include "platform/xml.h"

#include <gtest/gtest.h>

#include "support/xml_doc.h"

namespace {

struct EscapeCase {
  const char* value;
  const char* text;  // XmlText
  const char* read;  // what a parser reads back from it
};

const EscapeCase kEscapeCases[] = {
    {"", "", ""},
    {"Plain text 123, done.", "Plain text 123, done.", "Plain text 123, done."},
    {"Procter & Gamble", "Procter &amp; Gamble", "Procter & Gamble"},
    {"a<b>c", "a&lt;b&gt;c", "a<b>c"},
    {"x ]]> y", "x ]]&gt; y", "x ]]> y"},
    {"quotes \" and '", "quotes \" and '", "quotes \" and '"},
    {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
    // Already escaped by the companion application: left as it is.
    {"Tom &amp; Jerry", "Tom &amp; Jerry", "Tom & Jerry"},
    {"&lt;&gt;&quot;&apos;", "&lt;&gt;&quot;&apos;", "<>\"'"},
    {"&#38;&#x26;&#x1F600;&#00000065;", "&#38;&#x26;&#x1F600;&#00000065;", "&&\xf0\x9f\x98\x80" "A"},
    // Not a reference: the "&" is escaped.
    {"&amp", "&amp;amp", "&amp"},
    {"&nbsp;&copy;", "&amp;nbsp;&amp;copy;", "&nbsp;&copy;"},
    {"&#;&#x;&#X26;&#12a;", "&amp;#;&amp;#x;&amp;#X26;&amp;#12a;", "&#;&#x;&#X26;&#12a;"},
    {"&#0;&#xD800;&#x110000;&#000000065;", "&amp;#0;&amp;#xD800;&amp;#x110000;&amp;#000000065;",
     "&#0;&#xD800;&#x110000;&#000000065;"},
    {"R&D &", "R&amp;D &amp;", "R&D &"},
};

TEST(XmlEscape, TextAndAttributes) {
  for (const EscapeCase& c : kEscapeCases) {
    EXPECT_EQ(platform::XmlText(c.value), c.text) << c.value;
    const std::string dq = platform::XmlAttr(c.value, '"'), sq = platform::XmlAttr(c.value, '\'');
    const testsupport::XmlDoc doc("<r a=\"" + dq + "\" b='" + sq + "'>" + platform::XmlText(c.value) + "</r>");
    ASSERT_EQ(doc.Error(), "") << c.value;
    EXPECT_EQ(doc.Select("/r"), std::vector<std::string>{c.read}) << c.value;
    EXPECT_EQ(doc.Select("/r/@a"), std::vector<std::string>{c.read}) << c.value;
    EXPECT_EQ(doc.Select("/r/@b"), std::vector<std::string>{c.read}) << c.value;
  }
  // Only the delimiting quote becomes an entity.
  EXPECT_EQ(platform::XmlAttr("say \"hi\" it's", '"'), "say &quot;hi&quot; it's");
  EXPECT_EQ(platform::XmlAttr("say \"hi\" it's", '\''), "say \"hi\" it&apos;s");
  EXPECT_EQ(platform::XmlAttr("&quot;&apos;", '"'), "&quot;&apos;");
}

TEST(XmlEscape, CdataSplitsAtEverySectionEnd) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "<![CDATA[]]>"},
      {"a < b && c", "<![CDATA[a < b && c]]>"},
      {"a]]>b", "<![CDATA[a]]]]><![CDATA[>b]]>"},
      {"]]>]]>", "<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>"},
      {"]]]>", "<![CDATA[]]]]]><![CDATA[>]]>"},
      {"]] ]> ]", "<![CDATA[]] ]> ]]]>"},
      {"<script>//<![CDATA[\nx();\n//]]></script>",
       "<![CDATA[<script>//<![CDATA[\nx();\n//]]]]><![CDATA[></script>]]>"},
  };
  for (const auto& [value, want] : cases) {
    const std::string section = platform::XmlCdata(value);
    EXPECT_EQ(section, want);
    const testsupport::XmlDoc doc("<r>" + section + "</r>");
    ASSERT_EQ(doc.Error(), "") << value;
    EXPECT_EQ(doc.Select("/r"), std::vector<std::string>{value});
  }
}

// Bytes XML cannot carry at all, whatever a stored value holds: the controls
// but tab, LF and CR are left out (XML has no way to write them, not even as a
// reference), and a byte that begins no UTF-8 character reads as U+FFFD.
TEST(XmlEscape, CharactersXmlCannotHoldAreLeftOutOrReplaced) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"a\x01" "b\x0b" "c\x1f" "d\x1b[31m\0e"s, "abcd[31me"},
      {"caf\xe9 \xff\xfe", "caf\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd"},
      // A sequence cut short, an overlong form, a surrogate, past U+10FFFF.
      {"x\xc3 y\xe2\x82", "x\xef\xbf\xbd y\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80",
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      // U+FFFE and U+FFFF are no characters either; U+FFFD and U+10FFFF are.
      {"\xef\xbf\xbe\xef\xbf\xbf|\xef\xbf\xbd\xf4\x8f\xbf\xbf", "|\xef\xbf\xbd\xf4\x8f\xbf\xbf"},
      // Leaving a control out makes no markup of what is around it.
      {"]]\x01><\x03!--", "]]><!--"},
  };
  for (const auto& [value, read] : cases) {
    const std::string doc = "<r a=\"" + platform::XmlAttr(value, '"') + "\" b='" + platform::XmlAttr(value, '\'') +
                            "'>" + platform::XmlText(value) + "<c>" + platform::XmlCdata(value) + "</c></r>";
    const testsupport::XmlDoc parsed(doc);
    ASSERT_EQ(parsed.Error(), "") << doc;
    EXPECT_EQ(parsed.Select("/r/text()"), std::vector<std::string>{read}) << doc;
    EXPECT_EQ(parsed.Select("/r/@a"), std::vector<std::string>{read}) << doc;
    EXPECT_EQ(parsed.Select("/r/@b"), std::vector<std::string>{read}) << doc;
    EXPECT_EQ(parsed.Select("/r/c"), std::vector<std::string>{read}) << doc;
  }
}

}  // namespace
