#!/bin/sh
# Runs a desktop test binary with a display and a session bus of its own, in
# a network namespace of its own: the managed servers it starts always bind
# the instance's fixed ports (7317, 7327), which another test, or the user's
# own server, may hold outside. Without bubblewrap's namespace the test runs
# beside everything else and says so.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
# The web engine and the font library keep caches for the life of the process.
export LSAN_OPTIONS="suppressions=$here/desktop_lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
# WebKit's JavaScript engine drops its shared pointers through our binary's
# instrumented copy of libstdc++'s release path, where the engine's types
# have no type information the checker can read.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$here/desktop_ubsan.supp"
# Display numbers apart per shard, so parallel shards never race for one.
display=$((100 + ${GTEST_SHARD_INDEX:-0} * 20))
# The session bus below is the test's own: a test keyring may take it over.
export MORVALIX_PRIVATE_SESSION_BUS=1
if bwrap --dev-bind / / --unshare-net true 2>/dev/null; then
  exec bwrap --dev-bind / / --unshare-net xvfb-run -a -n "$display" dbus-run-session -- "$@"
fi
echo "desktop_session: bubblewrap cannot make a network namespace here; running on the shared network" >&2
exec xvfb-run -a -n "$display" dbus-run-session -- "$@"
