/*
 * Answers the page's terminal calls by reading their arguments, calling a terminal registry and
 * encoding what it returns. terminal_rows ties each command name to a handler, run either on the
 * calling thread or on a worker. Failures take two forms: an argument that is missing or of the
 * wrong type answers plain text, while a terminal failure passes through record and answers a
 * {code, detail} object. Events flow the other way: the registry gets a ChannelSink, which encodes
 * them and sends them down the page's channel. A spawn needs the registry's own check, then the
 * updater's admission.
 */
#include "apps/desktop/src/commands/terminal.h"

#include <exception>
#include <limits>

#include "apps/desktop/src/terminal/scripts.h"
#include "common/json/json.h"
#include "common/text/text.h"

namespace morvalix::desktop::commands {

namespace {

namespace term = terminal;

// The encoded answer of a command that succeeds with nothing to return.
constexpr const char* kNull = "null";

// The error record's code: the terminal's own sentinel the error carries.
std::string_view code_of(const Error& e) {
  // An error can carry several sentinels; the first match in this list decides the code, so the
  // order matters.
  for (const Sentinel* s : {&term::ErrNotFound, &term::ErrInvalid, &term::ErrSpawnFailed, &term::ErrClosing,
                            &term::ErrUpdateRequired, &term::ErrNetwork}) {
    if (e.is(*s)) return s->text;
  }
  // An error with none of these still needs a code and gets the one of ErrInvalid.
  return term::ErrInvalid.text;
}

// A terminal failure answered as {code, detail}.
Error record(const Error& e) {
  // The JSON travels as an ErrorValue attached to the error. Resolver::answer looks for that
  // detail and rejects with it instead of the message.
  json::Writer w;
  w.begin_object().member("code", code_of(e)).member("detail", e.message()).end_object();
  return e.with_detail(std::make_shared<ErrorValue>(w.take()));
}

Result<std::string> nothing(const Result<void>& r) {
  if (!r) return fail(record(r.error()));
  return std::string(kNull);
}

void write_info(json::Writer& w, const term::Info& i) {
  w.begin_object()
      .member("id", i.id)
      .key("pid").integer(i.pid)
      .member("cwd", i.cwd)
      .member("cols", i.cols)
      .member("rows", i.rows)
      .member("running", i.running)
      .end_object();
}

Result<std::string> info(const Result<term::Info>& r) {
  if (!r) return fail(record(r.error()));
  json::Writer w;
  write_info(w, *r);
  return w.take();
}

// The page's channel as a view of the terminal.
class ChannelSink : public term::EventSink {
 public:
  // Holds a share of the channel, which stays alive as long as this sink does.
  explicit ChannelSink(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  bool send(const term::Event& e) override {
    // Only output has a data text to hand over separately; the other kinds go as one encoded
    // object.
    if (e.kind != term::Event::Kind::output) return channel_->send(encode_event(e));
    // Plain output is UTF-8 without NUL as well: the one reading of the
    // text on the reader's thread serves both.
    const bool plain = plain_output(e.data);
    return channel_->send_with_data(output_head(e, plain), e.data, plain);
  }
  // Room and wake both come from the page's channel, so a reader told to wait here is woken by the
  // channel that had no room.
  bool has_room() override { return channel_->has_room(); }
  void on_room(std::function<void()> wake) override { channel_->on_room(std::move(wake)); }

 private:
  std::shared_ptr<Channel> channel_;
};

Result<std::shared_ptr<term::EventSink>> sink(const Args& args) {
  auto c = args.channel("onEvent");
  if (!c) return fail(c.error());
  return std::make_shared<ChannelSink>(std::move(*c));
}

// A wrong type answers plain argument text, a number out of range a record with ErrInvalid.
Result<std::uint16_t> dimension(const Args& args, std::string_view name) {
  auto v = args.integer(name);
  if (!v) return fail(v.error());
  // Checked before the cast, which would wrap: 65616 would turn into 80, and 65536 into 0.
  if (*v < 1 || *v > std::numeric_limits<std::uint16_t>::max()) {
    return fail(record(Error(std::string(name) + " must be from 1 to 65535").also(term::ErrInvalid)));
  }
  return static_cast<std::uint16_t>(*v);
}

// The spawn options, from the whole argument object: "cwd", "cli" and
// "project_id" when given, and "cols" and "rows" when given (80 by 24
// otherwise).
Result<term::Options> options(const Args& args) {
  term::Options o;
  // cwd is the one member that must be there.
  auto cwd = args.text("cwd");
  if (!cwd) return fail(cwd.error());
  o.cwd = std::move(*cwd);
  // An agent CLI's terminal: "cli" and the project it works for.
  for (auto [name, field] : {std::pair{"cli", &o.cli}, {"project_id", &o.project_id}}) {
    // Only absence is skipped. A member that is present with the wrong type, null included, fails
    // the call.
    if (!args.object().contains(name)) continue;
    auto v = args.text(name);
    if (!v) return fail(v.error());
    *field = std::move(*v);
  }
  for (auto [name, field] : {std::pair{"cols", &o.size.cols}, {"rows", &o.size.rows}}) {
    // When left out, the field keeps the value term::Options gave it.
    if (!args.object().contains(name)) continue;
    auto d = dimension(args, name);
    if (!d) return fail(d.error());
    *field = *d;
  }
  return o;
}

// The updater's admission before new work: a refusal is "update_required",
// anything else "network".
Result<void> admit(term::Admission& a) {
  // The error is returned without a record; spawn and write add it.
  auto r = a.admit_terminal();
  if (r) return {};
  if (r.error().is(term::ErrUpdateRequired)) return fail(r.error());
  return fail(r.error().also(term::ErrNetwork));
}

// Arguments are read in full before the registry or the updater is asked, so a malformed call
// reaches neither. The sink moves into the registry only at the end; on an earlier return it is
// dropped along with its share of the channel.
Result<std::string> spawn(term::Registry& reg, const Args& args) {
  auto s = sink(args);
  if (!s) return fail(s.error());
  auto o = options(args);
  if (!o) return fail(o.error());
  // A registry that would refuse anyway asks nobody.
  if (auto ok = reg.admissible(); !ok) return fail(record(ok.error()));
  if (auto ok = admit(reg.admission()); !ok) return fail(record(ok.error()));
  reg.admission().resume_work();
  return info(reg.spawn(*o, std::move(*s)));
}

// Input for a busy session goes straight to the write. An idle one resumes work first, and asks
// for admission only when the data holds a line end: ls is written as it is, while ls followed by
// a carriage return asks first. If admission is refused, none of the data is written, not even the
// part before the line end.
Result<std::string> write(term::Registry& reg, const Args& args) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto data = args.text("data");
  if (!data) return fail(data.error());
  auto& admission = reg.admission();
  // Comes before busy and write, so that both are asked after the registry has been told of the
  // gate.
  if (admission.update_gate_flag()) reg.update_gate(true);
  // The result holds a bool: the first test catches a failed query, the second reads its answer.
  auto busy = reg.busy(*id);
  if (!busy) return fail(record(busy.error()));
  if (!*busy) {
    admission.resume_work();
    // A line entered into an idle session starts new work.
    if (data->find_first_of("\r\n") != std::string::npos) {
      if (auto ok = admit(admission); !ok) return fail(record(ok.error()));
    }
  }
  return nothing(reg.write(*id, *data));
}


// f runs before this returns, so the rows may pass lambdas that capture their own arguments by
// reference.
Result<std::string> with_id(const Args& args, const std::function<Result<void>(const std::string&)>& f) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  return nothing(f(*id));
}

// id is read first, so a call lacking both members is refused for id.
Result<std::string> with_viewer(const Args& args,
                                const std::function<Result<void>(const std::string&, const std::string&)>& f) {
  auto id = args.text("id");
  if (!id) return fail(id.error());
  auto viewer = args.text("viewer");
  if (!viewer) return fail(viewer.error());
  return nothing(f(*id, *viewer));
}

}  // namespace

std::string encode_event(const term::Event& e) {
  // The same head that ChannelSink sends, with the data joined on here to give the event as one
  // text.
  if (e.kind == term::Event::Kind::output) return with_data(output_head(e, plain_output(e.data)), e.data);
  json::Writer w;
  w.begin_object();
  if (e.kind == term::Event::Kind::exit) {
    w.member("type", "exit").member("id", e.id).member("code", e.code);
  } else {
    // A kind other than output and exit is written as state, so a new kind would land here too.
    w.member("type", "state").member("id", e.id).member("cwd", e.cwd).member("busy", e.busy);
  }
  w.end_object();
  return w.take();
}

// True when s is valid UTF-8 with no control character but tab, line feed and carriage return, and
// no character above 0xffff. An escape byte (0x1b) or delete (0x7f) makes it false; empty text is
// plain.
bool plain_output(std::string_view s) {
  const auto printable = [](unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n' || c == '\r'; };
  constexpr std::size_t kRun = 16;
  for (std::size_t i = 0; i < s.size();) {
    // Runs of printable ASCII, most of any output, checked without a branch
    // per byte.
    if (s.size() - i >= kRun) {
      // The results are and-ed without leaving early. A failed run does not reject the text: the
      // byte or character at i is then judged alone below, and if it passes, the run check is
      // tried again from the next position.
      bool all = true;
      for (std::size_t k = 0; k < kRun; ++k) all &= printable(static_cast<unsigned char>(s[i + k]));
      if (all) {
        i += kRun;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!printable(c)) return false;
      ++i;
      continue;
    }
    // U+00E9 passes, U+009B fails as a C1 control, and U+1F600 fails because it lies above 0xffff.
    const text::Rune r = text::decode_rune(s, i);
    // A C1 control, or a character that is two UTF-16 units in the page.
    if (!r.valid || r.cp < 0xa0 || r.cp > 0xffff) return false;
    i += static_cast<std::size_t>(r.len);
  }
  return true;
}

// The result has to end in the object's closing brace, since with_data cuts that off to append the
// data. plain is left out when false; with seq 7 and plain true the text is
// {"type":"output","id":"t1","seq":7,"plain":true}.
std::string output_head(const term::Event& e, bool plain) {
  json::Writer w;
  w.begin_object().member("type", "output").member("id", e.id).key("seq").unsigned_integer(e.seq);
  if (plain) w.key("plain").boolean(true);
  w.end_object();
  return w.take();
}

// Each row's function holds its own share of the registry, which therefore lives at least as long
// as the rows.
std::vector<Row> terminal_rows(std::shared_ptr<term::Registry> registry) {
  std::vector<Row> rows;
  auto blocking = [&](const char* name, std::function<Result<std::string>(term::Registry&, const Args&)> f) {
    rows.push_back({name, Mode::blocking, [registry, f](const Args& a) { return f(*registry, a); }, {}, {}});
  };
  // A pool job that fails outright (it threw) still answers with a terminal
  // record, under the command's own code.
  auto pool = [&](const char* name, std::function<Result<std::string>(term::Registry&, const Args&)> f,
                  const Sentinel& code) {
    // code is kept by reference, so it must be a sentinel that outlives the rows, as the term::
    // ones passed below do. Something thrown that is not a std::exception passes through, and
    // Table then answers failure_code as plain text.
    rows.push_back({name, Mode::pool,
                    [registry, f, name, &code](const Args& a) -> Result<std::string> {
                      try {
                        return f(*registry, a);
                      } catch (const std::exception& e) {
                        return fail(record(Error(std::string(name) + ": " + e.what()).also(code)));
                      }
                    },
                    {}, std::string(code.text)});
  };
  // The pool rows run on worker threads and the blocking rows on the thread that calls dispatch,
  // so the registry is entered from several threads.
  pool("term_spawn", spawn, term::ErrSpawnFailed);
  pool("term_write", write, term::ErrInvalid);
  pool(
      "term_kill",
      [](term::Registry& r, const Args& a) { return with_id(a, [&](const std::string& id) { return r.kill(id); }); },
      term::ErrInvalid);
  blocking("term_attach", [](term::Registry& r, const Args& a) -> Result<std::string> {
    // The id is read before the channel is made, so a call without one opens no channel.
    auto id = a.text("id");
    if (!id) return fail(id.error());
    auto s = sink(a);
    if (!s) return fail(s.error());
    return info(r.attach(*id, std::move(*s)));
  });
  blocking("term_list", [](term::Registry& r, const Args&) -> Result<std::string> {
    // With no terminals the answer is [].
    json::Writer w;
    w.begin_array();
    for (const auto& i : r.list()) write_info(w, i);
    w.end_array();
    return w.take();
  });
  blocking("term_resize", [](term::Registry& r, const Args& a) -> Result<std::string> {
    auto id = a.text("id");
    if (!id) return fail(id.error());
    // Both sizes are checked before the resize, so a bad rows cannot leave cols changed alone.
    auto cols = dimension(a, "cols");
    if (!cols) return fail(cols.error());
    auto rows = dimension(a, "rows");
    if (!rows) return fail(rows.error());
    // A named viewer records its own size (the terminal takes it while that viewer holds it).
    std::string viewer;
    // When left out, viewer goes to resize as an empty string; a viewer that is not a string is
    // refused.
    if (a.object().contains("viewer")) {
      auto v = a.text("viewer");
      if (!v) return fail(v.error());
      viewer = std::move(*v);
    }
    return nothing(r.resize(*id, {*cols, *rows}, viewer));
  });
  blocking("term_forget", [](term::Registry& r, const Args& a) {
    return with_id(a, [&](const std::string& id) { return r.forget(id); });
  });
  blocking("term_restore", [](term::Registry& r, const Args& a) {
    return with_id(a, [&](const std::string& id) { return r.restore(id); });
  });
  blocking("term_scripts", [](term::Registry&, const Args& a) -> Result<std::string> {
    // Works from the folder alone and does not touch the registry.
    auto cwd = a.text("cwd");
    if (!cwd) return fail(cwd.error());
    json::Writer w;
    w.begin_array();
    for (const auto& s : term::scripts(*cwd)) {
      w.begin_object().member("name", s.name).member("command", s.command).member("source", s.source).end_object();
    }
    w.end_array();
    return w.take();
  });
  blocking("term_view", [](term::Registry& r, const Args& a) -> Result<std::string> {
    // The channel is opened last, once id and viewer have both been read.
    auto id = a.text("id");
    if (!id) return fail(id.error());
    auto viewer = a.text("viewer");
    if (!viewer) return fail(viewer.error());
    auto s = sink(a);
    if (!s) return fail(s.error());
    return info(r.view(*id, *viewer, std::move(*s)));
  });
  blocking("term_unview", [](term::Registry& r, const Args& a) {
    // unview, fit and release share this path: null on success, a record when the registry returns
    // an error.
    return with_viewer(a, [&](const std::string& id, const std::string& v) { return r.unview(id, v); });
  });
  blocking("term_fit", [](term::Registry& r, const Args& a) {
    return with_viewer(a, [&](const std::string& id, const std::string& v) { return r.fit(id, v); });
  });
  blocking("term_release", [](term::Registry& r, const Args& a) {
    return with_viewer(a, [&](const std::string& id, const std::string& v) { return r.release(id, v); });
  });
  return rows;
}

}  // namespace morvalix::desktop::commands
