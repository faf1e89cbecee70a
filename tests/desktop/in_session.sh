#!/bin/sh
# Runs a desktop test binary in a D-Bus session of its own, with a runtime
# directory of its own: the accessibility bus that the session starts on
# demand puts its socket there, and tests running side by side must not share
# it. GLib's own accessibility bridge stays off (it would start daemons that
# outlive the test); the clients that a test wants on that bus turn it on.
export NO_AT_BRIDGE=1
XDG_RUNTIME_DIR="$(mktemp -d)"
export XDG_RUNTIME_DIR
dbus-run-session -- "$@"
status=$?
rm -rf "$XDG_RUNTIME_DIR"
exit $status
