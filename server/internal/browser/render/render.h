// render: one HTML document into a PNG of an exact pixel size, in a
// throwaway headless Chrome that runs no script and fetches nothing but
// inline pictures and the public web-font service. Stateless; Capture may be
// called from several threads at once (each call has its own browser and, for
// its request filter, one thread of its own, joined before it returns).
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/chromium/chrome.h"
#include "common/context/context.h"
#include "common/error/error.h"

namespace morvalix::browser::render {

inline constexpr Sentinel ErrInvalidSize{"invalid render size"};

inline constexpr auto kLimit = std::chrono::seconds(30);

// The public web-font service: its stylesheet host and its font file host,
// the one outside address a rendered screen may use.
inline constexpr std::array<std::string_view, 2> kWebFontHosts{"fonts.googleapis.com", "fonts.gstatic.com"};

// A render request: CSS pixels and device pixels per CSS pixel.
struct Screen {
  std::string HTML;
  int Width = 0;
  int Height = 0;
  double Scale = 1;
};

// Whether the page may load `url` (as the browser spells it): an inline
// data:image/ picture, or https to one of `hosts` exactly, with no user
// information and no port.
bool Allowed(std::string_view url, std::span<const std::string> hosts);

struct Options {
  // The Chrome finder (Installation::Find); "" means no browser.
  std::function<std::string()> Find;
  std::chrono::milliseconds Limit = kLimit;
  std::vector<std::string> FontHosts{kWebFontHosts.begin(), kWebFontHosts.end()};
  chromium::chrome::LaunchOptions Launch;
};

class Renderer {
 public:
  explicit Renderer(Options opts) : opts_(std::move(opts)) {}
  // The PNG of the area (0, 0, Width, Height), Width*Scale by Height*Scale
  // pixels, once the document, its fonts and its images are ready. Within
  // Options::Limit. ErrInvalidSize for a width or height under 1 or a scale
  // other than 1, 2 or 3; chromium::chrome::ErrChromeMissing without a browser.
  Result<std::string> Capture(const Context& ctx, const Screen& screen) const;

 private:
  Options opts_;
};

}  // namespace morvalix::browser::render
