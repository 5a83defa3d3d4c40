/*
 * Turns a staged update into the running program, and decides who may start, delay or call off
 * that change. Each tick first exchanges state with the server through synchronize(), then under
 * the state lock either takes the staged update out or leaves it; from there the install works on
 * its own copy of the pointer, without the lock. later(), resume_work() and defer_quit() only
 * change flags in State, which the next tick reads. TerminalAdmission passes questions from the
 * terminals on to the updater while it exists.
 */
#include "apps/desktop/src/updater/install.h"

#include "apps/desktop/src/connection/connection.h"
#include "apps/desktop/src/updater/failure_log.h"
#include "apps/desktop/src/updater/swap/swap.h"

namespace morvalix::desktop::updater::install {

namespace {

// Step 9: the update staged again, the request withdrawn, the code shown;
// what the install had stopped comes back.
void restore(Updater& u, std::shared_ptr<Staged> staged, const std::string& code, bool stopped) {
  {
    auto s = u.lock();
    s->staged = std::move(staged);
    s->snapshot.phase = model::Phase::ready;
    s->snapshot.restart_requested = false;
    s->restart_anyway = false;
    s->snapshot.error = code;
  }
  // False only when unpacking failed, before the services or terminals were touched.
  if (!stopped) return;
  u.links().reopen_terminals();
  u.links().start_services();
}

void remove_previous(Updater& u) {
  {
    auto s = u.lock();
    // remove_previous() comes round on every tick that installs nothing, so this flag keeps it
    // from going to the disk again. A failed removal leaves it unset, and a later tick tries once
    // more.
    if (s->previous_removed) return;
  }
  if (u.settings().install_dir.empty() || !u.links().services_ready()) return;
  std::error_code ec;
  std::filesystem::remove_all(swap::previous(u.settings().install_dir), ec);
  if (!ec) u.lock()->previous_removed = true;
}

}  // namespace

bool ready(const State& s, const Result<gate::Activity>& activity) {
  return s.snapshot.restart_requested && activity && !activity->busy && activity->draining && !s.check_running &&
         s.staged != nullptr;
}

void tick(Updater& u) {
  auto activity = synchronize(u);
  std::shared_ptr<Staged> staged;
  bool quit = false;
  {
    auto s = u.lock();
    if (!activity) {
      s->snapshot.busy = true;
      s->snapshot.waiting_work = 0;
    } else {
      s->snapshot.busy = activity->busy;
      s->snapshot.waiting_work = activity->runs + activity->work;
    }
    if (ready(*s, activity)) {
      // Moving the pointer out empties the state's own, so ready() cannot hold again while this
      // install runs. restore() puts the same object back if a step fails.
      staged = std::move(s->staged);
      s->snapshot.error.reset();
      s->snapshot.phase = model::Phase::installing;
      quit = s->quit_after_install;
      // The tree this install sets aside is the one this process runs
      // from: only the next version takes it away.
      s->previous_removed = true;
    }
  }
  if (!staged) {
    remove_previous(u);
    return;
  }
  const auto& dir = u.settings().install_dir;
  // A bad archive stops nothing: it is unpacked and checked while
  // everything still runs.
  auto prepared = swap::unpack(staged->archive, dir, staged->offer.version);
  if (!prepared) {
    failure_log::record("install", prepared.error().message());
    return restore(u, std::move(staged), std::string(ErrInstallFailed.text), false);
  }
  // A failed stop still restores with true, because some services may already be down. That also
  // reopens the terminals, although end_terminals() has not run yet.
  if (auto stopped = u.links().stop_services(); !stopped) {
    swap::discard(*prepared);
    return restore(u, std::move(staged), stopped.error().message(), true);
  }
  if (auto ended = u.links().end_terminals(); !ended) {
    swap::discard(*prepared);
    return restore(u, std::move(staged), std::string(ErrTermShutdownFailed.text), true);
  }
  if (auto swapped = swap::exchange(*prepared, dir); !swapped) {
    failure_log::record("install", swapped.error().message());
    swap::discard(*prepared);
    return restore(u, std::move(staged), std::string(ErrInstallFailed.text), true);
  }
  u.lock()->snapshot.phase = model::Phase::installed;
  if (!quit) u.links().relaunch(dir / kDesktopProgram, u.settings().arguments);
  u.links().exit(0);
}

Result<void> later(Updater& u) {
  {
    auto s = u.lock();
    // Refused before a flag changes or the server hears of it.
    if (s->snapshot.required) return fail(ErrUpdateRequired);
    s->postponed = true;
    s->quit_after_install = false;
    s->restart_anyway = false;
    s->snapshot.restart_requested = false;
  }
  // Runs after the flags are cleared and the lock is released, so the server is told of the
  // withdrawn request.
  auto done = synchronize(u);
  if (!done) return fail(done.error());
  return {};
}

void resume_work(Updater& u) {
  bool call_off = false;
  {
    auto s = u.lock();
    // The answer is copied out because later() takes the state lock itself.
    call_off = s->snapshot.restart_requested && !s->snapshot.required;
  }
  if (call_off) (void)later(u);
}

bool defer_quit(State& s) {
  // The order of the rules matters: during an install the update is no longer staged, so the next
  // line would let the quit through.
  if (s.snapshot.phase == model::Phase::installing) return true;
  if (s.snapshot.busy || !s.staged || s.snapshot.waiting_terminals > 0) return false;
  if (s.postponed || s.snapshot.required || s.snapshot.restart_requested) {
    s.snapshot.restart_requested = true;
    s.quit_after_install = true;
    return true;
  }
  return false;
}

bool defer_quit(Updater& u) { return defer_quit(*u.lock()); }

Result<void> admit_terminal() {
  auto conn = connection::read();
  if (!conn) return fail(conn.error());
  lifecycle::health::Client client;
  const std::string body = "{}";
  auto answer = gate::request(client, *conn, "POST", std::string(kTerminalPath), &body);
  if (!answer) return fail(answer.error());
  return {};
}

void TerminalAdmission::attach(std::weak_ptr<Updater> u) {
  std::lock_guard lock(mu_);
  updater_ = std::move(u);
}

std::shared_ptr<Updater> TerminalAdmission::updater() {
  std::lock_guard lock(mu_);
  return updater_.lock();
}

void TerminalAdmission::resume_work() {
  if (auto u = updater()) install::resume_work(*u);
}

Result<void> TerminalAdmission::admit_terminal() {
  // Only checks that an updater exists; the request itself opens its own connection and uses
  // nothing of it.
  if (!updater()) return {};
  return install::admit_terminal();
}

bool TerminalAdmission::update_gate_flag() {
  auto u = updater();
  if (!u) return false;
  auto s = u->lock();
  return s->snapshot.required || s->snapshot.restart_requested;
}

}  // namespace morvalix::desktop::updater::install
