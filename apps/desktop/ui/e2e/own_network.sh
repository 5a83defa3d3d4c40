#!/bin/sh
# Runs the page tests, which serve the bundle on the development origin's one
# fixed port (1420). In a network namespace of their own the port, and the
# loopback ports of the servers the cases start, are this run's alone, so
# runs from other checkouts go at the same time. Without bubblewrap's
# namespace they wait for the port in turn, at most 540 s, instead of
# failing on a taken port.
set -eu
if bwrap --dev-bind / / --unshare-net true 2>/dev/null; then
  exec bwrap --dev-bind / / --unshare-net -- "$@"
fi
exec flock -w 540 /tmp/morvalix-ui-1420.lock "$@"
