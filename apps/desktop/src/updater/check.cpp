/*
 * Runs one update check: it claims the check, applies the channel's policy, asks for a release,
 * downloads the archive when wanted and leaves it staged. The shared State is locked only in short
 * blocks, never across the policy request, the release request or the download, so begin copies
 * out what the check needs first. The accept functions change the State under the caller's lock;
 * check records the outcome at the end, whichever step stopped the run.
 */
#include "apps/desktop/src/updater/check.h"

#include "apps/desktop/src/updater/config.h"
#include "apps/desktop/src/updater/failure_log.h"
#include "apps/desktop/src/updater/gate.h"
#include "common/jsonread/parse.h"

namespace morvalix::desktop::updater {

namespace {

// The services learn at their next start whether the update is required;
// the running server through the gate.
void pass_required(Updater& u) {
  bool required = false;
  {
    // Copied out so that the lock is released before the links are called.
    auto s = u.lock();
    required = s->snapshot.required;
  }
  u.links().set_required(required);
}

// The policy step; an error ends the check, "network" alone is skipped.
Result<void> policy_step(Updater& u, const Begun& b) {
  auto answer = config::get(u.settings(), config::policy_url(b.base, b.preferences.channel));
  // Without an answer the stored policy stays in force and the run goes on to the release step.
  if (!answer) return {};
  auto v = jsonread::parse(answer->body);
  if (!v || !v->is_object() || !v->contains("min_version") || !v->contains("channel")) {
    return fail(config::ErrPolicyInvalid);
  }
  auto policy = model::read_policy(*v);
  if (!policy) return fail(config::ErrPolicyInvalid);
  {
    auto s = u.lock();
    if (auto accepted = accept_policy(*s, *policy, b.preferences); !accepted) return fail(accepted.error());
  }
  // Takes the lock itself, so it comes after the block above has released it.
  pass_required(u);
  if (auto saved = u.save(); !saved) return fail(saved.error());
  (void)network::push_gate(u);
  return {};
}

Result<void> run(Updater& u, const Begun& b, bool manual) {
  if (auto p = policy_step(u, b); !p) return p;

  const Settings& settings = u.settings();
  if (!package::valid_public_key(settings.pubkey)) return fail(ErrConfigInvalid);
  package::Options options;
  options.current_version = b.current_version;
  options.ca_file = settings.ca_file;
  options.limit = settings.download_limit;
  // Holds u by reference, so the options must not outlive the updater.
  options.cancelled = [&u] { return u.threads().stop_requested(); };
  auto offer = package::check(options, config::release_url(b.base, b.preferences.channel));
  if (!offer) return fail(config::ErrNetwork);
  if (!*offer) return {};

  std::optional<bool> fetch;
  std::filesystem::path updates;
  {
    auto s = u.lock();
    auto accepted = accept_release(*s, **offer, b.preferences, manual);
    if (!accepted) return fail(accepted.error());
    fetch = *accepted;
    if (s->storage_path) updates = s->storage_path->parent_path() / "updates";
  }
  // No value means accept_release left the state as it was, so there is nothing to pass on or
  // save.
  if (!fetch) return {};
  pass_required(u);
  if (auto saved = u.save(); !saved) return fail(saved.error());
  if (!*fetch) return {};

  {
    auto s = u.lock();
    // The old archive is given up before the download starts. If that fails, check finds nothing
    // staged and returns the phase to idle.
    s->staged.reset();
    s->snapshot.phase = model::Phase::downloading;
  }
  (void)network::push_gate(u);
  if (updates.empty()) return fail(ErrDownloadFailed);
  options.updates_dir = updates;
  auto archive = package::download(options, **offer, settings.pubkey);
  if (!archive) {
    // The log keeps the detailed message; the state gets only the general download code.
    failure_log::record("download", archive.error().message());
    return fail(ErrDownloadFailed);
  }
  auto staged = std::make_shared<Staged>(Staged{std::move(**offer), std::move(*archive)});
  auto s = u.lock();
  s->staged = std::move(staged);
  return {};
}

}  // namespace

// Claims the check under the caller's lock, so two cannot overlap; check clears check_running
// again. The returned copies keep one channel and version throughout, even if the preferences
// change meanwhile.
std::optional<Begun> begin(State& s) {
  if (s.check_running || s.snapshot.restart_requested || !s.feed) return std::nullopt;
  s.check_running = true;
  s.snapshot.phase = model::Phase::checking;
  s.snapshot.error.reset();
  return Begun{*s.feed, s.snapshot.preferences, s.snapshot.current_version};
}

Result<void> accept_policy(State& s, const model::Policy& p, const model::Preferences& prefs) {
  if (!p.channel || *p.channel != prefs.channel) return fail(config::ErrPolicyInvalid);
  auto below = config::requires_update(p, s.snapshot.current_version);
  if (!below) return fail(below.error());
  // A release already known as mandatory keeps the update required even when the new policy alone
  // would not. Without a known version the mandatory flag does not count.
  s.snapshot.required = *below || (s.snapshot.version && s.snapshot.release.mandatory);
  s.snapshot.release.policy = p;
  return {};
}

// Three outcomes: no value keeps the state untouched, false records the release without a
// download, true asks for the download. The error returns all come before the first change to s.
Result<std::optional<bool>> accept_release(State& s, const package::Offer& offer, const model::Preferences& prefs,
                                           bool manual) {
  if (!offer.answer.is_object()) return fail(config::ErrPolicyInvalid);
  auto release = model::read_release(offer.answer);
  if (!release) return fail(config::ErrPolicyInvalid);
  if (release->policy.channel && *release->policy.channel != prefs.channel) return fail(config::ErrPolicyInvalid);
  // Comes before requires_update, which must judge the policy as this call leaves it.
  if (auto kept = config::retain_floor(release->policy, s.snapshot.release.policy); !kept) return fail(kept.error());
  if (release->policy.message_en.empty()) release->policy.message_en = s.snapshot.release.policy.message_en;
  if (release->policy.message_tr.empty()) release->policy.message_tr = s.snapshot.release.policy.message_tr;
  bool required = true;
  bool fetch = true;
  if (!release->mandatory) {
    auto below = config::requires_update(release->policy, s.snapshot.current_version);
    if (!below) return fail(below.error());
    required = *below;
    // With automatic updates off, a scheduled check of an optional release gives false; a manual
    // one gives true.
    fetch = manual || prefs.automatic || required;
  }
  // An archive is staged and this release is not wanted: recording it would make the snapshot
  // describe a different version from the staged one.
  if (!fetch && s.staged) return std::optional<bool>();
  s.snapshot.required = required;
  s.snapshot.version = offer.version;
  s.snapshot.notes_version = offer.version;
  s.snapshot.release = std::move(*release);
  // A version that is already staged is not downloaded again.
  return std::optional<bool>(fetch && (!s.staged || s.staged->offer.version != offer.version));
}

void check(Updater& u, bool manual) {
  std::optional<Begun> b;
  {
    auto s = u.lock();
    b = begin(*s);
  }
  if (!b) return;
  auto outcome = run(u, *b, manual);
  {
    auto s = u.lock();
    s->check_running = false;
    s->snapshot.last_checked = timefmt::utc_offset_text(u.links().clock());
    if (!outcome) s->snapshot.error = outcome.error().message();
    // The phase follows what is staged, not the outcome: a failed check with an earlier archive
    // still in place ends as ready, with the error set.
    if (s->staged) {
      s->snapshot.phase = model::Phase::ready;
    } else {
      // begin refuses while a restart is requested, so one found here came in during the check,
      // and there is nothing to install for it.
      s->snapshot.restart_requested = false;
      s->quit_after_install = false;
      s->snapshot.phase = model::Phase::idle;
    }
  }
  if (auto saved = u.save(); !saved) {
    auto s = u.lock();
    // A failed save replaces the error the run may have left.
    s->snapshot.error = saved.error().message();
  }
}

}  // namespace morvalix::desktop::updater
