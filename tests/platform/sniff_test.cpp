/*
 * Checks which MIME type DetectContentType reports for a block of bytes, with no file name or
 * header to help it. Each Case in the table becomes one run of the SniffTest body, which compares
 * the answer with the expected string. Data that matches no signature falls back to text, or to
 * the binary type when it holds certain control bytes.
 */
#include "platform/sniff.h"

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// The data is a std::string because many signatures contain NUL. Those rows use the s suffix,
// since a plain literal ends at its first NUL: the icon bytes would arrive as an empty string and
// be taken for text.
struct Case {
  std::string data;
  const char* want;
};

class SniffTest : public ::testing::TestWithParam<Case> {};

TEST_P(SniffTest, Detects) { EXPECT_EQ(platform::DetectContentType(GetParam().data), GetParam().want); }

const char* kHtml = "text/html; charset=utf-8";
const char* kText = "text/plain; charset=utf-8";
const char* kBin = "application/octet-stream";

// Puts a four-byte big-endian length in front of "ftyp" and the brands. The length counts its own
// four bytes, hence the + 4: brands of 8 bytes give a box of 12 and a length of 16, written 00 00
// 00 10.
std::string mp4(std::string brands) {
  std::string box = "ftyp" + brands;
  uint32_t n = static_cast<uint32_t>(box.size() + 4);
  // The explicit char casts keep the low byte of each shift; without them the braces would reject
  // the narrowing.
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + box;
}

// Leading whitespace is skipped before HTML and XML signatures but not before "%PDF-". A split
// literal such as "\x00" "asm" stops the hex escape from swallowing the following "a". In the last
// rows a control byte at index 511 still counts, while one at index 512 is ignored.
INSTANTIATE_TEST_SUITE_P(
    Signatures, SniffTest,
    ::testing::Values(
        Case{"", kText},
        Case{"5b7c3d9e2f4a8b1c6d0e3f5a7b9c2d4e", kText},
        Case{"document.write('<div>x</div>');", kText},
        Case{"<!DOCTYPE html><html>", kHtml},
        Case{"  \r\n\t<HtMl>", kHtml},
        Case{"<html", kText},  // no tag-terminating byte
        Case{"<htmlx>", kText},
        Case{"<script src=x>", kHtml},
        Case{"<iframe>", kHtml},
        Case{"<h1>t</h1>", kHtml},
        Case{"<div>", kHtml},
        Case{"<font>", kHtml},
        Case{"<table>", kHtml},
        Case{"<a href=x>", kHtml},
        Case{"<style>", kHtml},
        Case{"<title>", kHtml},
        Case{"<b>", kHtml},
        Case{"<body>", kHtml},
        Case{"<br>", kHtml},
        Case{"<p>", kHtml},
        Case{"<!-- c -->", kHtml},
        Case{"<head>", kHtml},
        Case{"<span>", kText},
        Case{"<?xml version=\"1.0\"?><VAST/>", "text/xml; charset=utf-8"},
        Case{"\n <?xml", "text/xml; charset=utf-8"},
        Case{"<VAST version=\"3.0\">", kText},
        Case{"%PDF-1.4", "application/pdf"},
        Case{" %PDF-1.4", kText},
        Case{"%!PS-Adobe-3.0", "application/postscript"},
        Case{"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        Case{"\xFF\xFE\x68\x00"s, "text/plain; charset=utf-16le"},
        Case{"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
        Case{"\xEF\xBB\xBF", kText},
        Case{"\x00\x00\x01\x00\x01"s, "image/x-icon"},
        Case{"\x00\x00\x02\x00"s, "image/x-icon"},
        Case{"BM\x01\x02"s, "image/bmp"},
        Case{"GIF87a", "image/gif"},
        Case{"GIF89a\x01\x00"s, "image/gif"},
        Case{"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
        Case{"\x89PNG\r\n\x1A\n\x00"s, "image/png"},
        Case{"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
        Case{".snd\x00"s, "audio/basic"},
        Case{"FORM\x00\x00\x00\x01" "AIFF"s, "audio/aiff"},
        Case{"ID3\x03"s, "audio/mpeg"},
        Case{"OggS\x00\x02"s, "application/ogg"},
        Case{"MThd\x00\x00\x00\x06\x00"s, "audio/midi"},
        Case{"RIFF\x00\x00\x00\x00" "AVI LIST"s, "video/avi"},
        Case{"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
        Case{mp4("isom\x00\x00\x02\x00isomiso2mp41"s), "video/mp4"},
        Case{mp4("mp42\x00\x00\x00\x00"s), "video/mp4"},
        Case{mp4("isom\x00mp4isom"s), kBin},  // only the minor version holds "mp4"
        Case{mp4("qt  \x00\x00\x00\x00qt  "s), kBin},
        Case{"\x00\x00\x00\x14" "ftypmp42"s, kBin},  // box longer than the data
        Case{"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
        Case{std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},
        Case{"\x00\x01\x00\x00\x00"s, "font/ttf"},
        Case{"OTTO\x00"s, "font/otf"},
        Case{"ttcf\x00"s, "font/collection"},
        Case{"wOFF\x00"s, "font/woff"},
        Case{"wOF2\x00"s, "font/woff2"},
        Case{"\x1F\x8B\x08\x00"s, "application/x-gzip"},
        Case{"PK\x03\x04\x14"s, "application/zip"},
        Case{"Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
        Case{"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        Case{"\x00" "asm\x01\x00"s, "application/wasm"},
        Case{"text with\x01control", kBin},
        Case{"tab\tnewline\nff\x0c cr\r esc\x1b ok", kText},
        Case{"\x0B", kBin},
        Case{"caf\xc3\xa9 \xff\xfe", kText},
        // Only the first 512 bytes count.
        Case{std::string(512, 'a') + "\x01", kText},
        Case{std::string(511, 'a') + "\x01", kBin},
        Case{std::string(600, ' ') + "<html>", kText}));

}  // namespace
