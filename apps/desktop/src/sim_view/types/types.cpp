/*
 * Turns JSON arguments into the view's records and writes its answers back as JSON. Text goes
 * through parse to a read specialization, which takes its values one by one from a Fields reader
 * and hands the filled record to done. Errors gather inside Fields, so a record is returned only
 * once done has found finish clean. The encode functions go the other way and share nothing with
 * the readers.
 */
#include "apps/desktop/src/sim_view/types/types.h"

#include <fmt/format.h>

#include "common/jsonread/parse.h"
#include "common/jsonread/reader.h"

namespace morvalix::desktop::sim_view {
namespace {

using morvalix::Result;

morvalix::Error bad(std::string text) { return morvalix::Error(std::move(text)).also(jsonread::ErrRecord); }

// The fields of one record in declaration order, from either of its two
// forms. Like ObjectReader it keeps the first error and checks once at finish.
class Fields {
 public:
  // An array's length is settled here, before any element is read, so the later v_[index_] stays
  // in range: a mount array of 4 elements fails against count 5 and is not indexed. Both v and
  // what are kept by reference and must outlive the reader.
  Fields(const json::Ordered& v, std::string_view what, std::size_t count) : v_(v), what_(what) {
    if (v.is_array()) {
      if (v.size() != count) error_ = bad(fmt::format("want {} elements, got {}", count, v.size()));
    } else if (v.is_object()) {
      object_.emplace(v, std::string());
    } else {
      error_ = bad(fmt::format("want object or array, got {}", jsonread::type_name(v)));
    }
  }

  // In array form the key is ignored and the position alone decides, so calls must follow the
  // array's order. After an error each further call gives T{}, which lets the readers run straight
  // through without checks.
  template <class T>
  T next(std::string_view key) {
    if (error_) return T{};
    if (object_) return object_->req<T>(key);
    auto r = jsonread::convert<T>(v_[index_]);
    if (!r) error_ = r.error().wrap(fmt::format("[{}]", index_)).also(jsonread::ErrRecord);
    ++index_;
    return r ? std::move(*r) : T{};
  }

  // A nested bounds has two forms of its own, so it goes through read<Bounds> instead of a plain
  // conversion. In an array it takes one position: a bad bounds in a mount is reported at [2].
  Bounds next_bounds(std::string_view key) {
    if (error_) return {};
    const json::Ordered* m = nullptr;
    if (object_) {
      m = object_->find(key);
      if (!m) {
        object_->fail(key, bad("missing"));
        return {};
      }
    } else {
      m = &v_[index_];
    }
    auto b = read<Bounds>(*m);
    if (!b) {
      if (object_) {
        object_->fail(key, b.error());
      } else {
        error_ = b.error().wrap(fmt::format("[{}]", index_));
      }
    }
    ++index_;
    return b ? *b : Bounds{};
  }

  Result<void> finish() {
    if (error_) return morvalix::fail(error_->wrap(what_));
    if (object_) {
      if (auto done = object_->finish(); !done) return morvalix::fail(done.error().wrap(what_));
    }
    return {};
  }

 private:
  const json::Ordered& v_;
  std::string_view what_;
  std::optional<jsonread::ObjectReader> object_;
  std::size_t index_ = 0;
  std::optional<morvalix::Error> error_;
};

template <class T>
Result<T> done(Fields& f, T value) {
  // Call this after the last next: the defaults left by failed reads are still in value, and this
  // check keeps them from getting out.
  if (auto ok = f.finish(); !ok) return morvalix::fail(ok.error());
  return value;
}

}  // namespace

std::string_view state_name(State s) {
  switch (s) {
    case State::waiting: return "waiting";
    case State::live: return "live";
    case State::lost: return "lost";
  }
  // Reached only by a State value outside the three enumerators, such as one cast from an integer.
  return "waiting";
}

std::string_view orientation_name(std::uint32_t code) {
  switch (code) {
    case 2: return "portrait_upside_down";
    case 3: return "landscape_right";
    case 4: return "landscape_left";
    default: return "portrait";
  }
}

Picture picture(std::uint32_t width, std::uint32_t height, std::uint32_t orientation) {
  return {width, height, std::string(orientation_name(orientation))};
}

std::string_view Error::text() const {
  switch (code) {
    case Code::invalid: return "sim_view_invalid";
    case Code::not_found: return "sim_view_not_found";
    case Code::unavailable: return "sim_view_unavailable";
  }
  return "sim_view_invalid";
}

template <>
Result<Bounds> read<Bounds>(const json::Ordered& v) {
  // The count must equal the number of next calls below. [1,2,3,4] gives x 1, y 2, width 3 and
  // height 4.
  Fields f(v, "bounds", 4);
  Bounds b;
  b.x = f.next<double>("x");
  b.y = f.next<double>("y");
  b.width = f.next<double>("width");
  b.height = f.next<double>("height");
  return done(f, b);
}

template <>
Result<Mount> read<Mount>(const json::Ordered& v) {
  Fields f(v, "mount", 5);
  Mount m;
  m.service_name = f.next<std::string>("service_name");
  m.helper_pid = f.next<std::int32_t>("helper_pid");
  m.bounds = f.next_bounds("bounds");
  m.corner_radius = f.next<double>("corner_radius");
  m.visible = f.next<bool>("visible");
  return done(f, std::move(m));
}

template <>
Result<Place> read<Place>(const json::Ordered& v) {
  Fields f(v, "place", 3);
  Place p;
  p.service_name = f.next<std::string>("service_name");
  p.bounds = f.next_bounds("bounds");
  p.corner_radius = f.next<double>("corner_radius");
  return done(f, std::move(p));
}

template <>
Result<Visibility> read<Visibility>(const json::Ordered& v) {
  Fields f(v, "visibility", 2);
  Visibility s;
  s.service_name = f.next<std::string>("service_name");
  s.visible = f.next<bool>("visible");
  return done(f, std::move(s));
}

template <>
Result<Close> read<Close>(const json::Ordered& v) {
  Fields f(v, "close", 1);
  Close c;
  c.service_name = f.next<std::string>("service_name");
  return done(f, std::move(c));
}

template <class T>
Result<T> parse(std::string_view text) {
  auto v = jsonread::parse(text);
  // A syntax error is passed on as it is, with no record name around it.
  if (!v) return morvalix::fail(v.error());
  return read<T>(*v);
}

// The template's body is visible only here, so each record that other sources parse needs its line
// here and its extern twin in the header.
template Result<Bounds> parse<Bounds>(std::string_view);
template Result<Mount> parse<Mount>(std::string_view);
template Result<Place> parse<Place>(std::string_view);
template Result<Visibility> parse<Visibility>(std::string_view);
template Result<Close> parse<Close>(std::string_view);

std::string encode(const Opened& o) {
  json::Writer w;
  w.begin_object().member("service_name", o.service_name).end_object();
  return w.take();
}

std::string encode(const Status& s) {
  json::Writer w;
  w.begin_object().member("service_name", s.service_name).member("state", state_name(s.state));
  // The three frame keys hang on one optional, so they are written together or left out together.
  if (s.picture) {
    w.key("width").unsigned_integer(s.picture->width);
    w.key("height").unsigned_integer(s.picture->height);
    w.member("orientation", s.picture->orientation);
  }
  w.end_object();
  return w.take();
}

std::string encode(const Error& e) {
  json::Writer w;
  w.begin_object().member("code", e.text()).end_object();
  return w.take();
}

}  // namespace morvalix::desktop::sim_view
