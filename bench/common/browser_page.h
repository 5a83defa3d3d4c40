// What the browser benchmarks share: the system's Chrome and the big page
// they read (400 rows of a heading, a text, a link, a field and a button).
#pragma once

#include <string>

#include "common/chromium/chrome.h"

namespace morvalix::bench {

// The Chrome on PATH; "" with the reason in `error` when there is none.
inline std::string find_chrome(std::string& error) {
  std::string exe = chromium::chrome::Installation("unused").Find();
  if (exe.empty()) error = "no chromium on PATH";
  return exe;
}

// A 2,000-element document as a data: address.
inline std::string big_document() {
  std::string html = "data:text/html,<!doctype html><title>Big</title><body>";
  for (int i = 0; i < 400; ++i) {
    const auto n = std::to_string(i);
    html += "<section><h3>Row " + n + "</h3><p>Text of row " + n + "</p><a href='%23r" + n + "'>Link " + n +
            "</a><input aria-label='Field " + n + "'><button>Do " + n + "</button></section>";
  }
  return html;
}

}  // namespace morvalix::bench
