#include "server/internal/device/model/model.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"
#include "common/text/text.h"

namespace morvalix::device::model {

namespace {

constexpr std::array<std::string_view, 4> kModifiers{"command", "shift", "option", "control"};
constexpr std::array<std::string_view, 3> kPhases{"down", "move", "up"};

morvalix::Error invalid() { return make_error(kInvalid); }

bool one_of(std::string_view s, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), s) != names.end();
}

// The members an event of `type` must carry, or nothing for an unknown type.
std::optional<std::vector<std::string_view>> required_members(std::string_view type) {
  if (type == "touch") return std::vector<std::string_view>{"phase", "x", "y"};
  if (type == "key") return std::vector<std::string_view>{"keycode"};
  if (type == "text" || type == "paste") return std::vector<std::string_view>{"text"};
  return std::nullopt;
}

// A member's value under the ordinary rules: null leaves the field as it is,
// any other value of the wrong type fails.
bool take_string(const json::Ordered& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool take_float(const json::Ordered& v, double& out) {
  if (v.is_null()) return true;
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}

bool take_int(const json::Ordered& v, std::int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<std::int64_t>();
  return true;
}

bool take_strings(const json::Ordered& v, std::optional<std::vector<std::string>>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_array()) return false;
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const auto& e : v) {
    std::string s;
    if (!take_string(e, s)) return false;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return true;
}

void write_size(json::Writer& w, std::string_view key, const Size& s) {
  w.key(key);
  write(w, s);
}

}  // namespace

morvalix::Error make_error(std::string_view code) {
  return morvalix::Error(std::string(code)).also(ErrDevice).with_detail(std::make_shared<Error>(std::string(code)));
}

std::string code_of(const morvalix::Error& e) {
  if (const auto* d = e.detail<Error>()) return d->Code;
  if (const auto* in = e.detail<InputError>()) return code_of(in->Err);
  return {};
}

morvalix::Error make_input_error(int index, const morvalix::Error& cause) {
  auto d = std::make_shared<InputError>();
  d->Index = index;
  d->Err = cause;
  return cause.with_detail(std::move(d));
}

morvalix::Error unwrap(const morvalix::Error& e) {
  if (const auto* in = e.detail<InputError>()) return in->Err;
  return e;
}

model::Device Description::Device(std::string runtime) const {
  return model::Device{UDID, Name, std::move(runtime), State, PixelSize, PointSize, Scale, Orientation, Attached};
}

Result<void> InputEvent::UnmarshalJSON(std::string_view bytes) {
  // Later duplicates replace earlier ones, as a map decoder reads them.
  auto v = jsonread::parse(bytes, {.duplicates = jsonread::Duplicates::last_wins});
  if (!v) return fail(invalid());
  return decode(*v);
}

Result<void> InputEvent::decode(const json::Ordered& v) {
  if (!v.is_object()) return fail(invalid());
  InputEvent ev;
  for (const auto& [name, value] : v.items()) {
    bool ok = true;
    if (name == "type") {
      ok = take_string(value, ev.Type);
    } else if (name == "phase") {
      ok = take_string(value, ev.Phase);
    } else if (name == "x") {
      ok = take_float(value, ev.X);
    } else if (name == "y") {
      ok = take_float(value, ev.Y);
    } else if (name == "keycode") {
      ok = take_int(value, ev.Keycode);
    } else if (name == "modifiers") {
      ok = take_strings(value, ev.Modifiers);
    } else if (name == "text") {
      ok = take_string(value, ev.Text);
    }
    if (!ok) return fail(invalid());
  }
  auto type = v.find("type");
  if (type == v.end() || type->is_null()) return fail(invalid());
  auto required = required_members(ev.Type);
  if (!required) return fail(invalid());
  for (auto name : *required) {
    auto m = v.find(std::string(name));
    if (m == v.end() || m->is_null()) return fail(invalid());
  }
  for (const auto& [name, value] : v.items()) {
    (void)value;
    bool allowed = name == "type" || (ev.Type == "key" && name == "modifiers") ||
                   std::find(required->begin(), required->end(), name) != required->end();
    // Compared exactly: "Type" is another member, not the type.
    if (!allowed) return fail(invalid());
  }
  *this = std::move(ev);
  return {};
}

Result<void> InputEvent::Validate() const {
  if (Type == "key") {
    if (Keycode < 1 || Keycode > 255) return fail(invalid());
    if (Modifiers) {
      for (const auto& m : *Modifiers) {
        if (!one_of(m, kModifiers)) return fail(invalid());
      }
    }
    return {};
  }
  if (Type == "text" || Type == "paste") {
    const std::size_t limit = Type == "text" ? kMaxText : kMaxPaste;
    if (Text.size() > limit || !text::valid_utf8(Text)) return fail(invalid());
    return {};
  }
  if (Type == "touch") {
    if (!one_of(Phase, kPhases)) return fail(invalid());
    // !(v >= 0) also refuses NaN.
    if (!(X >= 0) || !(Y >= 0) || !std::isfinite(X) || !std::isfinite(Y)) return fail(invalid());
    return {};
  }
  return fail(invalid());
}

json::Value InputEvent::Params(std::string_view udid) const {
  json::Value p = json::Value::object();
  p["udid"] = udid;
  if (Type == "key") {
    p["keycode"] = Keycode;
    if (Modifiers) p["modifiers"] = *Modifiers;
  } else if (Type == "text" || Type == "paste") {
    p["text"] = Text;
  } else if (Type == "touch") {
    p["phase"] = Phase;
    p["x"] = X;
    p["y"] = Y;
  }
  return p;
}

void write(json::Writer& w, const Size& v) {
  w.begin_object().key("width").number(v.Width).key("height").number(v.Height).end_object();
}

void write(json::Writer& w, const Device& v) {
  w.begin_object().member("udid", v.UDID).member("name", v.Name).member("runtime", v.Runtime).member("state", v.State);
  write_size(w, "pixel_size", v.PixelSize);
  write_size(w, "point_size", v.PointSize);
  w.key("scale").number(v.Scale).member("orientation", v.Orientation).member("attached", v.Attached).end_object();
}

void write(json::Writer& w, const Description& v) {
  w.begin_object().member("udid", v.UDID).member("name", v.Name).member("state", v.State);
  write_size(w, "pixelSize", v.PixelSize);
  write_size(w, "pointSize", v.PointSize);
  w.key("scale").number(v.Scale).member("orientation", v.Orientation).member("attached", v.Attached).end_object();
}

void write(json::Writer& w, const Attachment& v) {
  w.begin_object().key("device");
  write(w, v.Device);
  w.member("helper_pid", v.HelperPID).end_object();
}

void write(json::Writer& w, const SetupCheck& v) {
  w.begin_object().member("key", v.Key).member("ok", v.OK);
  if (!v.Detail.empty()) w.member("detail", v.Detail);
  w.end_object();
}

void write(json::Writer& w, const PlatformSetup& v) {
  w.begin_object().member("ready", v.Ready).key("checks").begin_array();
  for (const auto& c : v.Checks) write(w, c);
  w.end_array().end_object();
}

void write(json::Writer& w, const DeviceSetup& v) {
  w.begin_object().key("ios");
  write(w, v.IOS);
  w.end_object();
}

void write(json::Writer& w, const ProjectDevice& v) {
  w.begin_object().key("udid");
  if (v.UDID) {
    w.string(*v.UDID);
  } else {
    w.null();
  }
  w.end_object();
}

void write(json::Writer& w, const InputEvent& v) {
  w.begin_object().member("type", v.Type);
  if (!v.Phase.empty()) w.member("phase", v.Phase);
  if (v.X != 0) w.key("x").number(v.X);
  if (v.Y != 0) w.key("y").number(v.Y);
  if (v.Keycode != 0) w.member("keycode", v.Keycode);
  if (v.Modifiers && !v.Modifiers->empty()) {
    w.key("modifiers").begin_array();
    for (const auto& m : *v.Modifiers) w.string(m);
    w.end_array();
  }
  if (!v.Text.empty()) w.member("text", v.Text);
  w.end_object();
}

Result<Description> read_description(const json::Ordered& v) {
  jsonread::ObjectReader r(v, "device description", jsonread::Unknown::ignore);
  auto size = [](const json::Ordered& s) -> Result<Size> {
    jsonread::ObjectReader sr(s, "size", jsonread::Unknown::ignore);
    Size out;
    out.Width = sr.get_or<double>("width", 0, jsonread::Null::absent);
    out.Height = sr.get_or<double>("height", 0, jsonread::Null::absent);
    if (auto done = sr.finish(); !done) return fail(done.error());
    return out;
  };
  Description d;
  d.UDID = r.get_or<std::string>("udid", {}, jsonread::Null::absent);
  d.Name = r.get_or<std::string>("name", {}, jsonread::Null::absent);
  d.State = r.get_or<std::string>("state", {}, jsonread::Null::absent);
  d.PixelSize = r.record("pixelSize", size).value_or(Size{});
  d.PointSize = r.record("pointSize", size).value_or(Size{});
  d.Scale = r.get_or<double>("scale", 0, jsonread::Null::absent);
  d.Orientation = r.get_or<std::string>("orientation", {}, jsonread::Null::absent);
  d.Attached = r.get_or<bool>("attached", false, jsonread::Null::absent);
  if (auto done = r.finish(); !done) return fail(done.error());
  return d;
}

}  // namespace morvalix::device::model
