/*
 * Finds the row for a call's name, reads the call's arguments and carries one answer back to the
 * page. dispatch picks the row and the thread; the row's function reads members through Args,
 * where a failed read comes back as an error to return. The result goes through Resolver::answer,
 * which sorts it into success, an encoded error value or plain error text. Copies of a Resolver
 * share one state, so a second answer from another copy or thread is dropped.
 */
#include "apps/desktop/src/commands/table.h"

#include <exception>

#include "common/json/json.h"

namespace morvalix::desktop::commands {

// head must be a JSON object whose last character is its closing brace. That brace is cut off and
// put back at the end; a size over 1 means members are already there and a comma is due. With data
// hi, {} becomes {"data":"hi"} and {"id":"a"} becomes {"id":"a","data":"hi"}.
std::string with_data(std::string head, std::string_view data) {
  head.pop_back();
  if (head.size() > 1) head.push_back(',');
  head += "\"data\":";
  json::append_string(head, data);
  head.push_back('}');
  return head;
}

bool Channel::send_with_data(std::string head, std::string_view data, bool) {
  return send(with_data(std::move(head), data));
}

Resolver::Resolver(Deliver deliver, Reject reject) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
  state_->reject = std::move(reject);
}

// The swap under the lock takes the callback out and leaves the state empty, which is what marks
// the call as answered. The callback then runs with the lock released, so it may use the resolver
// again without deadlock.
void Resolver::reject(std::string encoded) const {
  std::optional<Deliver> d;
  Reject r;
  {
    std::lock_guard lock(state_->mu);
    d.swap(state_->deliver);
    r = state_->reject;
  }
  if (!d) return;
  if (r) {
    r(std::move(encoded));
  } else {
    (*d)(false, std::move(encoded));
  }
}

void Resolver::ok(std::string encoded) const {
  std::optional<Deliver> d;
  {
    std::lock_guard lock(state_->mu);
    d.swap(state_->deliver);
  }
  if (d) (*d)(true, std::move(encoded));
}

void Resolver::error(const std::string& text) const {
  std::optional<Deliver> d;
  {
    std::lock_guard lock(state_->mu);
    d.swap(state_->deliver);
  }
  if (d) (*d)(false, text);
}

void Resolver::answer(const Result<std::string>& r) const {
  if (r) {
    ok(*r);
  } else if (const auto* v = r.error().detail<ErrorValue>()) {
    reject(v->encoded);
  } else {
    error(r.error().message());
  }
}

std::string argument_error(std::string_view command, std::string_view name, std::string_view want) {
  return "invalid args `" + std::string(name) + "` for command `" + std::string(command) + "`: expected " +
         std::string(want);
}

std::string not_found_error(std::string_view command) { return "command " + std::string(command) + " not found"; }

// kind is only the wording of the error; the caller checks the type. The pointer leads into
// object_ and is good only while this Args lives.
Result<const nlohmann::json*> Args::member(std::string_view name, std::string_view kind) const {
  if (!object_.is_object()) return fail(argument_error(command_, name, kind));
  auto it = object_.find(name);
  if (it == object_.end()) return fail(argument_error(command_, name, kind));
  return &*it;
}

Result<std::string> Args::text(std::string_view name) const {
  auto m = member(name, "a string");
  if (!m) return fail(m.error());
  if (!(*m)->is_string()) return fail(argument_error(command_, name, "a string"));
  return (*m)->get<std::string>();
}

Result<bool> Args::boolean(std::string_view name) const {
  auto m = member(name, "a boolean");
  if (!m) return fail(m.error());
  if (!(*m)->is_boolean()) return fail(argument_error(command_, name, "a boolean"));
  return (*m)->get<bool>();
}

Result<std::int64_t> Args::integer(std::string_view name) const {
  auto m = member(name, "an integer");
  if (!m) return fail(m.error());
  const auto& v = **m;
  if (v.is_number_integer()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion:
    // 18446744073709551615 would read as -1.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      return fail(argument_error(command_, name, "an integer"));
    }
    return v.get<std::int64_t>();
  }
  return fail(argument_error(command_, name, "an integer"));
}

Result<std::vector<std::uint8_t>> Args::bytes(std::string_view name) const {
  auto m = member(name, "an array of bytes");
  if (!m) return fail(m.error());
  if (!(*m)->is_array()) return fail(argument_error(command_, name, "an array of bytes"));
  std::vector<std::uint8_t> out;
  out.reserve((*m)->size());
  for (const auto& b : **m) {
    // The JSON parser stores non-negative whole numbers as unsigned, so the type test turns away
    // -1, 1.5 and text, and the range test turns away 256.
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
      return fail(argument_error(command_, name, "an array of bytes"));
    }
    out.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return out;
}

Result<std::vector<std::string>> Args::texts(std::string_view name) const {
  auto m = member(name, "an array of strings");
  if (!m) return fail(m.error());
  if (!(*m)->is_array()) return fail(argument_error(command_, name, "an array of strings"));
  std::vector<std::string> out;
  for (const auto& s : **m) {
    if (!s.is_string()) return fail(argument_error(command_, name, "an array of strings"));
    out.push_back(s.get<std::string>());
  }
  return out;
}

Result<nlohmann::json> Args::value(std::string_view name) const {
  auto m = member(name, "a value");
  if (!m) return fail(m.error());
  return **m;
}

Result<std::shared_ptr<Channel>> Args::channel(std::string_view name) const {
  auto m = member(name, "a channel");
  if (!m) return fail(m.error());
  std::shared_ptr<Channel> c = open_ ? open_(**m) : nullptr;
  if (!c) return fail(argument_error(command_, name, "a channel"));
  return c;
}

bool Table::dispatch(std::string_view name, const nlohmann::json& args, Resolver resolver, OpenChannel open) {
  const Row* row = nullptr;
  for (const auto& r : rows_) {
    if (r.name == name) {
      row = &r;
      break;
    }
  }
  if (!row) return false;
  switch (row->mode) {
    case Mode::blocking:
      // An exception from a blocking row is not caught here and reaches the caller of dispatch.
      resolver.answer(row->run(Args(name, args, std::move(open))));
      break;
    case Mode::async:
      // The worker may outlive the caller's arguments, so args and the name are copied. row may
      // stay a pointer: rows_ is not changed after construction and is destroyed after workers_,
      // which is declared later.
      workers_.start([row, args, resolver, open, command = std::string(name)](std::stop_token) {
        try {
          row->start(Args(command, args, open), resolver);
        } catch (...) {
          // Dropped if start had already answered before it threw.
          resolver.error(row->failure_code);
        }
      });
      break;
    case Mode::pool:
      workers_.start([row, args, resolver, open, command = std::string(name)](std::stop_token) {
        try {
          resolver.answer(row->run(Args(command, args, open)));
        } catch (...) {
          resolver.error(row->failure_code);
        }
      });
      break;
  }
  return true;
}

}  // namespace morvalix::desktop::commands
