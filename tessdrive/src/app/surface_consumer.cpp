/*
 * Turns framebuffer events into numbered frame messages for a view and JSON notifications for the
 * helper's output. An event raises sequence_ first and is sent only while destination_ holds a
 * port; sent_surface_id_ then decides whether the surface goes with it. Ending a share clears
 * both, so the next one begins with the surface again. The screenshot code uses none of this
 * state: it takes a surface, writes a temporary file and renames it into place.
 */
#include "tessdrive/src/app/surface_consumer.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/fs/fs.h"
#include "common/ids/ids.h"
#include "tessdrive/src/core/rpc_codec.h"
#include "tessdrive/src/device/device_layer.h"

namespace morvalix::tessdrive::app {
namespace {

using simframe::kern_return_t;

// A version 4 UUID in upper case, the form Foundation writes.
Result<std::string> new_uuid() {
  std::array<unsigned char, 16> b{};
  if (auto ok = ids::random_bytes(b); !ok) return fail(ok.error());
  // The high four bits become the version: 0xAB turns into 0x4B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  // The top two bits become binary 10, the standard variant: 0xFF turns into 0xBF.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02X}", b[i]);
  }
  return out;
}

// XRGB8888 rows (blue, green, red, unused) as opaque RGBA.
std::vector<std::uint8_t> rgba(const simframe::Surface& s) {
  const auto px = s.pixels();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(s.width()) * s.height() * 4);
  for (std::size_t y = 0; y < s.height(); ++y) {
    // Source rows are stride() bytes apart, which may be more than width * 4; the output rows are
    // packed.
    const std::uint8_t* row = px.data() + y * s.stride();
    std::uint8_t* to = out.data() + y * s.width() * 4;
    for (std::size_t x = 0; x < s.width(); ++x) {
      to[x * 4 + 0] = row[x * 4 + 2];
      to[x * 4 + 1] = row[x * 4 + 1];
      to[x * 4 + 2] = row[x * 4 + 0];
      to[x * 4 + 3] = 255;
    }
  }
  return out;
}

// A failure after the open leaves the file in place; png() removes it.
Result<void> write_png_file(const std::filesystem::path& tmp, const simframe::Surface& s) {
  // O_EXCL refuses a name that already exists, so no other file is overwritten.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_error("png: create " + tmp.string(), errno));
  FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    // Saved because close() may change errno.
    const int err = errno;
    ::close(fd);
    return fail(errno_error("png: fdopen", err));
  }
  const auto pixels = rgba(s);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = s.width();
  image.height = s.height();
  image.format = PNG_FORMAT_RGBA;
  const bool written = png_image_write_to_stdio(&image, file, 0, pixels.data(), 0, nullptr) != 0;
  const std::string message = written ? "" : std::string("png: ") + image.message;
  png_image_free(&image);
  // fflush() must come first, since fsync() covers only what has left the stdio buffer. Both
  // precede the caller's rename, so the final name does not appear before its data is on disk.
  const bool flushed = std::fflush(file) == 0 && ::fsync(::fileno(file)) == 0;
  const int err = errno;
  std::fclose(file);
  if (!written) return fail(message);
  if (!flushed) return fail(errno_error("png: flush", err));
  return {};
}

}  // namespace

SurfaceConsumer::SurfaceConsumer(std::string udid, core::Orientation orientation, Output& output)
    : udid_(std::move(udid)), output_(output), orientation_(orientation) {}

void SurfaceConsumer::did_change_surface(std::shared_ptr<simframe::Surface> surface) {
  // Stored first because send() reads surface_. deliver() then raises the sequence before
  // announce() reads it, so message and notification carry the same number. A null surface during
  // a share gives two errors, one from each call.
  surface_ = std::move(surface);
  deliver(true);
  announce();
}

void SurfaceConsumer::did_receive_damage() { deliver(false); }

kern_return_t SurfaceConsumer::send() {
  if (!surface_) return simframe::KERN_FAILURE;
  const std::uint32_t id = surface_->id();
  // True for the first message of a share and after a change of surface; the id is recorded only
  // once the send has succeeded.
  const bool attach = !sent_surface_id_ || *sent_surface_id_ != id;
  simframe::sim_frame frame;
  frame.sequence = sequence_;
  frame.media_time = simframe::media_time();
  frame.width = surface_->width();
  frame.height = surface_->height();
  frame.orientation = core::wire_value(orientation_);
  frame.surface_id = id;
  frame.has_surface = attach ? 1 : 0;
  const kern_return_t r = simframe::sim_send(destination_, attach ? surface_.get() : nullptr, frame);
  if (attach && r == simframe::KERN_SUCCESS) sent_surface_id_ = id;
  return r;
}

void SurfaceConsumer::deliver(bool replacement) {
  // Counts without a share too, so a view that joins later sees a number that includes the frames
  // before it.
  ++sequence_;
  if (destination_ == 0) return;
  const kern_return_t r = send();
  if (r == simframe::KERN_SUCCESS) return;
  // A dropped damage frame costs the view one number and no surface, so the share can go on.
  if (r == simframe::MACH_SEND_TIMED_OUT && !replacement) return;
  // The view rejects frames of a surface it never received, so a share that
  // missed a new surface cannot go on.
  end_share();
  surface_unavailable();
}

void SurfaceConsumer::announce() {
  if (!surface_) {
    surface_unavailable();
    return;
  }
  output_.write(core::RPCCodec::notification("surfaceChanged", {{"udid", udid_},
                                                                {"sequence", sequence_},
                                                                {"surfaceID", surface_->id()},
                                                                {"width", surface_->width()},
                                                                {"height", surface_->height()},
                                                                {"orientation", core::raw_value(orientation_)}}));
}

void SurfaceConsumer::surface_unavailable() {
  output_.write(core::RPCCodec::notification("helperError", {{"udid", udid_}, {"code", "surface_unavailable"}}));
}

Result<void> SurfaceConsumer::start_share(const std::string& service_name) {
  if (!surface_) return fail(device::ErrSurfaceUnavailable);
  std::uint32_t port = 0;
  if (simframe::sim_lookup(service_name.c_str(), &port) != simframe::KERN_SUCCESS) {
    return fail(device::ErrSurfaceUnavailable);
  }
  // Only after the lookup, so an unknown name neither ends the current share nor uses up a
  // sequence number.
  end_share();
  destination_ = port;
  ++sequence_;
  if (send() != simframe::KERN_SUCCESS) {
    end_share();
    return fail(device::ErrSurfaceUnavailable);
  }
  return {};
}

void SurfaceConsumer::end_share() {
  if (destination_ != 0) simframe::sim_release_port(destination_);
  destination_ = 0;
  // Makes the next send() attach the surface, even one with the same id as before.
  sent_surface_id_.reset();
}

Result<void> SurfaceConsumer::png(const std::shared_ptr<simframe::Surface>& surface,
                                  const std::filesystem::path& path) {
  if (!surface) return fail(device::ErrSurfaceUnavailable);
  auto uuid = new_uuid();
  if (!uuid) return fail(uuid.error().wrap("png"));
  const std::filesystem::path dir = path.parent_path();
  // In the target's own folder, because rename() works only within one filesystem. A bare "x.png"
  // has an empty parent, so the temporary lands in the working folder and "." is synced.
  const std::filesystem::path tmp = dir / ("." + *uuid + ".png");
  // Wrapped in a lambda so that each outcome reaches the unlink() below; after a successful rename
  // that name is already gone.
  auto done = [&]() -> Result<void> {
    if (auto ok = write_png_file(tmp, *surface); !ok) return ok;
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_error("png: rename onto " + path.string(), errno));
    (void)fs::sync_dir(dir.empty() ? "." : dir);
    return {};
  }();
  ::unlink(tmp.c_str());
  return done;
}

}  // namespace morvalix::tessdrive::app
