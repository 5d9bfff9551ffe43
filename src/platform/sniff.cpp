// The sniffing tables (the HTML tags, the signatures in their order of precedence,
// the mp4 box) and the walk that tries them.
#include "platform/sniff.h"

#include <cstdint>

namespace platform {

namespace {

// Guesses a content type from the leading bytes of data by trying fixed tests in a set order and
// returning at the first match. DetectContentType cuts its input to kSniffLen bytes and finds
// where leading white space ends. It then tries the HTML tags, kSignatures, the mp4 box and
// kLateSignatures, and last asks whether a binary byte occurs. The tests only read the view and
// constant tables, so calls share no changing state.
constexpr size_t kSniffLen = 512;

// Vertical tab (0x0B) is left out on purpose of the tests below: hasBinaryByte counts it as
// binary, so it must not be skipped as a blank.
bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' '; }

// A pattern matches where (data byte & mask byte) == pattern byte for every
// byte; an empty mask means every mask byte is 0xFF.
struct Masked {
  // A byte whose mask is 0x00 must be 0x00 here too, since the masked data byte is then 0.
  std::string_view pat;
  // When not empty it must be as long as pat, because matches indexes both with the same i.
  std::string_view mask;
  bool skipWS;
  const char* type;
};

// Tests a prefix only: bytes past the pattern do not matter.
bool matches(std::string_view data, const Masked& m) {
  // Keeps data[i] in range, and makes wildcard bytes count: the two bytes FE FF alone do not match
  // the four-byte utf-16be entry.
  if (data.size() < m.pat.size()) return false;
  for (size_t i = 0; i < m.pat.size(); ++i) {
    unsigned char mask = m.mask.empty() ? 0xFF : static_cast<unsigned char>(m.mask[i]);
    // Both sides go through unsigned char, as a plain char may be signed and 0xFF would then
    // compare as -1.
    if ((static_cast<unsigned char>(data[i]) & mask) != static_cast<unsigned char>(m.pat[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// HTML tags, matched case-insensitively after leading white space and
// followed by a blank or ">".
constexpr std::string_view kHtmlTags[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR",    "<P",   "<!--"};

bool matchesHtml(std::string_view data, std::string_view tag) {
  // One byte more than the tag, for the terminator read at the end.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char db = data[i];
    // Clearing bit 0x20 folds 'h' (0x68) to 'H' (0x48). It is done only under a letter of the tag:
    // '<' (0x3C) would become 0x1C and not match.
    if (tag[i] >= 'A' && tag[i] <= 'Z') db &= 0xDF;
    if (db != static_cast<unsigned char>(tag[i])) return false;
  }
  char tt = data[tag.size()];
  // The terminator keeps "<B" from claiming "<body>": the byte after it is 'o', so the walk goes
  // on to "<BODY".
  return tt == ' ' || tt == '>';
}

// The signatures after the HTML tags, in the order of precedence.
const Masked kSignatures[] = {
    {"<?xml"sv, ""sv, true, "text/xml; charset=utf-8"},
    {"%PDF-"sv, ""sv, false, "application/pdf"},
    {"%!PS-Adobe-"sv, ""sv, false, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, ""sv, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, ""sv, false, "image/x-icon"},
    {"BM"sv, ""sv, false, "image/bmp"},
    {"GIF87a"sv, ""sv, false, "image/gif"},
    {"GIF89a"sv, ""sv, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, false, "image/png"},
    {"\xFF\xD8\xFF"sv, ""sv, false, "image/jpeg"},
    {".snd"sv, ""sv, false, "audio/basic"},
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/aiff"},
    {"ID3"sv, ""sv, false, "audio/mpeg"},
    {"OggS\x00"sv, ""sv, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, ""sv, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
};

// Signatures after the mp4 box rule.
const Masked kLateSignatures[] = {
    {"\x1A\x45\xDF\xA3"sv, ""sv, false, "video/webm"},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, ""sv, false, "font/ttf"},
    {"OTTO"sv, ""sv, false, "font/otf"},
    {"ttcf"sv, ""sv, false, "font/collection"},
    {"wOFF"sv, ""sv, false, "font/woff"},
    {"wOF2"sv, ""sv, false, "font/woff2"},
    {"\x1F\x8B\x08"sv, ""sv, false, "application/x-gzip"},
    {"PK\x03\x04"sv, ""sv, false, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, ""sv, false, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, ""sv, false, "application/x-rar-compressed"},
    {"\x00" "asm"sv, ""sv, false, "application/wasm"},
};

// An ftyp box whose brands (major or compatible, the minor version skipped) include "mp4".
bool isMp4(std::string_view data) {
  // Box size, "ftyp" and the major brand take four bytes each.
  if (data.size() < 12) return false;
  uint64_t box = 0;
  // The size is big-endian: 00 00 00 18 gives 24.
  for (int i = 0; i < 4; ++i) box = box << 8 | static_cast<unsigned char>(data[i]);
  // The whole box must lie within the sniffed bytes, so the brand reads below stay in range; a box
  // of more than 512 bytes is not recognised.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    // Bytes 12 to 15 hold the minor version, not a brand.
    if (st == 12) continue;
    // Three of the brand's four bytes are compared, so "mp41" and "mp42" both count.
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool hasBinaryByte(std::string_view data) {
  for (unsigned char b : data) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) pass as text, and so do bytes
    // from 0x80 up, whatever their encoding.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return true;
  }
  return false;
}

}  // namespace

// Empty or blank input matches no signature and holds no binary byte, so it comes out as
// text/plain.
std::string DetectContentType(std::string_view data) {
  data = data.substr(0, kSniffLen);
  size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(data[firstNonWS])) ++firstNonWS;
  std::string_view trimmed = data.substr(firstNonWS);
  for (std::string_view tag : kHtmlTags) {
    if (matchesHtml(trimmed, tag)) return "text/html; charset=utf-8";
  }
  for (const Masked& m : kSignatures) {
    if (matches(m.skipWS ? trimmed : data, m)) return m.type;
  }
  if (isMp4(data)) return "video/mp4";
  for (const Masked& m : kLateSignatures) {
    if (matches(data, m)) return m.type;
  }
  if (!hasBinaryByte(trimmed)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace platform
