// Feeds arbitrary text to the CSV reader, whole and in pieces: the first
// byte chooses the separator and the piece size, the rest is the text. The
// file reader feeds its buffer the same way, so both ways must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/csv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const char seps[] = {',', ';', '\t', '|'};
  const char sep = seps[data[0] & 3];
  const size_t piece = (data[0] >> 2) + 1;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::vector<platform::CsvRow> whole;
  const bool wholeOk = !platform::ParseCsv(text, [&](const platform::CsvRow& r) { whole.push_back(r); }, sep);

  std::vector<platform::CsvRow> pieces;
  platform::CsvParser p([&](const platform::CsvRow& r) { pieces.push_back(r); }, sep);
  bool piecesOk = true;
  for (size_t at = 0; at < text.size() && piecesOk; at += piece) piecesOk = !p.Feed(text.substr(at, piece));
  if (piecesOk) piecesOk = !p.Finish();

  if (wholeOk != piecesOk || (wholeOk && whole != pieces)) std::abort();
  return 0;
}
