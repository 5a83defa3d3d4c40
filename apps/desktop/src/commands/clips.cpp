/*
 * Builds the command-table rows behind the page's screenshots, clip collection and image
 * resources. A handler reads its arguments first, then calls into the clips code and answers with
 * JSON text or an error. The collection's four rows share one CollectionLinks: image_new stores
 * decoded pixels and answers an id, copy_clip_image looks that id up and writes the image to the
 * clipboard, image_close lets it go. Each row's mode is part of its contract, since some of the
 * calls wait on the user or on the main loop.
 */
#include "apps/desktop/src/commands/clips.h"

#include <sodium.h>

#include "apps/desktop/src/clips/capture/capture.h"
#include "apps/desktop/src/clips/upload/upload.h"

namespace morvalix::desktop::commands {

namespace {

// Handlers answer encoded JSON, so having nothing to say is the text null, not an empty string.
constexpr const char* kNull = "null";

// The range is checked before the cast, which would otherwise wrap: 4294967296 would turn into id
// 0 and name another image. Both -1 and 4294967296 are refused, 4294967295 is the last value
// taken.
Result<std::uint32_t> u32(const Args& args, std::string_view command, std::string_view name) {
  auto v = args.integer(name);
  if (!v) return fail(v.error());
  if (*v < 0 || *v > static_cast<std::int64_t>(UINT32_MAX)) {
    return fail(argument_error(command, name, "an unsigned 32-bit integer"));
  }
  return static_cast<std::uint32_t>(*v);
}

// Pixels of an image the clipboard would take, at most, as base64 text: the
// text is refused before anything is decoded.
constexpr std::size_t kMaxRgbaText = (clips::kMaxPixels * 4 + 2) / 3 * 4;

// Takes the whole text or nothing; the size limit comes first, so an oversized text costs no
// allocation.
Result<std::string> decode_rgba(const std::string& text) {
  if (text.size() > kMaxRgbaText) return fail(clips::ErrClipTooLarge);
  // Four characters give three bytes, and the spare three cover a length that is not a multiple of
  // four: 4 characters get room for 6 bytes, 7 characters also 6.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium reports where it stopped instead of failing on trailing
  // characters. "AAAA!" would return 0 with three bytes decoded, so the end is compared with the
  // end of the text as well.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail(argument_error("image_new", "rgba", "base64 text"));
  }
  // Cuts the spare room off, so that the size is the count of decoded bytes.
  out.resize(length);
  return out;
}

}  // namespace

std::vector<Row> clip_rows(std::filesystem::path screenshot_program) {
  std::vector<Row> rows;
  // The program waits on the user, so the capture runs on the pool.
  rows.push_back({"capture_screenshot", Mode::pool,
                  [program = std::move(screenshot_program)](const Args&) -> Result<std::string> {
                    auto clip = clips::capture(program);
                    if (!clip) return fail(clip.error());
                    // A result that holds no clip is a cancel, not a failure, and the call
                    // succeeds with null.
                    if (!*clip) return std::string("null");
                    return (*clip)->dump();
                  },
                  {}, std::string(clips::ErrScreenshotFailed.text)});
  return rows;
}

// The links move into one shared object that the handlers keep alive together, so an id made by
// one row is known to the others. The reader must not be null: copy_clip_image dereferences it.
std::vector<Row> collection_rows(CollectionLinks links) {
  auto shared = std::make_shared<CollectionLinks>(std::move(links));
  std::vector<Row> rows;
  // Off the main thread: the collection thread holds the poller's lock
  // while it waits for the main loop to read the clipboard, so the main
  // thread must never wait for that lock.
  rows.push_back({"set_clip_collection", Mode::pool,
                  [shared](const Args& args) -> Result<std::string> {
                    auto clipboard = args.boolean("clipboard");
                    if (!clipboard) return fail(clipboard.error());
                    auto screenshots = args.boolean("screenshots");
                    if (!screenshots) return fail(screenshots.error());
                    // Both switches are read before this one call, so a bad second argument leaves
                    // the collection as it was.
                    if (auto set = shared->collection->set(*clipboard, *screenshots); !set) return fail(set.error());
                    return std::string(kNull);
                  },
                  {}, std::string(clips::ErrClipboardReadFailed.text)});
  // The write waits for the main loop, so never on the main thread.
  rows.push_back({"copy_clip_image", Mode::async, {},
                  [shared](const Args& args, Resolver resolver) {
                    // An async handler returns nothing, so each way out has to answer through the
                    // resolver once and then leave.
                    auto id = u32(args, "copy_clip_image", "image");
                    if (!id) {
                      resolver.error(id.error().message());
                      return;
                    }
                    auto copied = shared->collection->copy(shared->images->find(*id), shared->write, *shared->reader);
                    if (!copied) {
                      resolver.error(copied.error().message());
                      return;
                    }
                    resolver.ok(kNull);
                  },
                  std::string(clips::ErrClipboardFailed.text)});
  rows.push_back({"image_new", Mode::blocking,
                  [shared](const Args& args) -> Result<std::string> {
                    auto rgba = args.text("rgba");
                    if (!rgba) return fail(rgba.error());
                    auto width = u32(args, "image_new", "width");
                    if (!width) return fail(width.error());
                    auto height = u32(args, "image_new", "height");
                    if (!height) return fail(height.error());
                    // Decoded last, after the cheap checks of width and height.
                    auto pixels = decode_rgba(*rgba);
                    if (!pixels) return fail(pixels.error());
                    auto id = shared->images->add({std::move(*pixels), *width, *height});
                    if (!id) return fail(id.error());
                    // The id as a bare decimal is valid JSON; the page hands it back as "image" to
                    // copy or as "id" to close.
                    return std::to_string(*id);
                  },
                  {}, {}});
  rows.push_back({"image_close", Mode::blocking,
                  [shared](const Args& args) -> Result<std::string> {
                    auto id = u32(args, "image_close", "id");
                    if (!id) return fail(id.error());
                    // The answer is null whatever close finds under the id.
                    shared->images->close(*id);
                    return std::string(kNull);
                  },
                  {}, {}});
  return rows;
}

// One clipboard object serves both as the collection's reader and, through the lambda's own share,
// as the target of the write. The rows come second because they need the collection and clipboard
// made above; the Images store is held by the rows alone.
SystemCollection system_collection() {
  SystemCollection out{std::make_shared<clips::Collection>(), clips::SystemClipboard::open(), {}};
  out.rows = collection_rows({out.collection, std::make_shared<clips::Images>(), out.clipboard,
                              [clipboard = out.clipboard](const clips::Rgba& image) { return clipboard->write(image); }});
  return out;
}

}  // namespace morvalix::desktop::commands
