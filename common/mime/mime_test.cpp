/*
 * Pins the media type functions. The extension test asks first the table installed on the machine
 * that runs it, then a small table given as text, so its first half depends on that machine. The
 * sniffing test runs a list of contents and ends with the order in which TypeOf tries the two
 * ways.
 */
#include "common/mime/mime.h"

#include <gtest/gtest.h>

namespace morvalix::mime {
namespace {

using namespace std::string_view_literals;

TEST(Mime, ExtensionsFromTheSystemTable) {
  EXPECT_EQ(TypeByExtension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(TypeByExtension(".PDF"), "application/pdf");
  EXPECT_EQ(TypeByExtension("png"), "image/png");
  EXPECT_EQ(TypeByExtension(".no-such-extension"), "");
  EXPECT_EQ(TypeByExtension(""), "");
  const std::string_view table = "# comment\ntext/x-a  aa ab # trailing\napplication/x-b ab\n\nIMAGE/X-C CC\n";
  EXPECT_EQ(lookup(table, ".ab"), "text/x-a; charset=utf-8");  // the first line wins
  EXPECT_EQ(lookup(table, "cc"), "image/x-c");
  EXPECT_EQ(lookup(table, "comment"), "");
}

TEST(Mime, SniffedTypes) {
  struct Case {
    std::string_view data, want;
  };
  // The sv suffix keeps the bytes after an embedded NUL. A plain literal converts only up to the
  // first NUL, which would cut the RIFF case down to its first four bytes.
  const Case cases[] = {
      {"  \n<!DOCTYPE html><p>x", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<br/>", "text/plain; charset=utf-8"},  // not followed by a blank or ">"
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1a\n\0\0"sv, "image/png"},
      {"RIFF\0\0\0\0WEBPVP8 "sv, "image/webp"},
      {"XXXX\0\0\0\0WEBPVP8 "sv, "application/octet-stream"},
      {"PK\x03\x04rest"sv, "application/zip"},
      {"\0asm\x01\0\0\0"sv, "application/wasm"},
      {"plain words\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"a\x01z"sv, "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(Sniff(c.data), c.want) << c.data;
  EXPECT_EQ(TypeOf("page.html", "plain"), "text/html; charset=utf-8");
  // The name has no extension to look up, so the content decides.
  EXPECT_EQ(TypeOf("Makefile", "<html>"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace morvalix::mime
