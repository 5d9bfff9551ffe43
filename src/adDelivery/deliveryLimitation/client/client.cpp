// The client checks that keep no state: the name conversions, the address and
// version tests, and the CSV file reader. The segment test is segments.cpp's.
#include "adDelivery/deliveryLimitation/client/client.h"

#include "adDelivery/deliveryLimitation/validation/validation.h"

namespace adDelivery::deliveryLimitation::client {

namespace {

bool isNumber(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Compares two version parts: as numbers of any length when both are digits
// (an empty part is 0), else as lower-cased texts.
int comparePart(std::string_view a, std::string_view b) {
  if (a.empty()) a = "0";
  if (b.empty()) b = "0";
  if (isNumber(a) && isNumber(b)) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
  }
  const int c = validation::ToLowerText(a).compare(validation::ToLowerText(b));
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::string SetBrowserName(std::string_view browser) {
  if (browser == "Opera") return "OP";
  if (browser == "Chrome") return "GC";
  if (browser == "Safari") return "SF";
  if (browser == "Firefox") return "FX";
  return std::string(browser);
}

std::string SetBrowserFullName(std::string_view browser) {
  if (browser == "IE") return "Internet Explorer";
  return std::string(browser);
}

std::string SetOsName(std::string_view os) {
  if (os == "Linux") return "linux";
  if (os == "MacOSX") return "osx";
  if (os == "Windows") return "w7";
  return std::string(os);
}

std::string SetOsFullName(std::string_view os) {
  if (os == "ChromeOS") return "Chrome OS";
  return std::string(os);
}

bool Ip(std::string_view limitation, std::string_view op, std::string_view value) {
  if (op == "==") return validation::CheckStringMatch(limitation, value);
  if (op == "!=") return !validation::CheckStringMatch(limitation, value);
  return false;
}

// Versions are ordered as dotted numbers for every operator, "==" and "!="
// included: the visitor's version is always major.minor.patch while
// limitations carry what the companion application wrote ("Chrome|90"), so
// comparing the texts as they stand would never see 90 and 90.0.0 as the same.
bool VersionTest(std::string_view limitation, std::string_view op, std::string_view name, std::string_view version) {
  const std::vector<std::string_view> pieces = validation::Split(limitation, "|");
  // Limitations always carry "name|version"; without the "|" there is nothing to compare.
  if (pieces.size() < 2) return false;
  const bool nameMatches = validation::CheckStringMatch(name, pieces[0]);
  if (op == "nn") return nameMatches;
  const int order = CompareVersions(version, pieces[1]);
  if (op == "==") return nameMatches && order == 0;
  if (op == "!=") return !nameMatches || order != 0;
  if (op == "lt") return nameMatches && order < 0;
  if (op == "le") return nameMatches && order <= 0;
  if (op == "gt") return nameMatches && order > 0;
  if (op == "ge") return nameMatches && order >= 0;
  return false;
}

int CompareVersions(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> pa = validation::Split(a, ".");
  const std::vector<std::string_view> pb = validation::Split(b, ".");
  for (size_t i = 0; i < pa.size() || i < pb.size(); ++i) {
    const int c = comparePart(i < pa.size() ? pa[i] : std::string_view(), i < pb.size() ? pb[i] : std::string_view());
    if (c != 0) return c;
  }
  return 0;
}

platform::Result<std::vector<platform::CsvRow>> ReadCsv(const std::string& name) {
  std::vector<platform::CsvRow> rows;
  if (platform::Error err = platform::ReadCsvFile(name, [&](const platform::CsvRow& row) { rows.push_back(row); }))
    return err;
  return rows;
}

}  // namespace adDelivery::deliveryLimitation::client
