#!/bin/sh
# Runs a desktop test binary in a D-Bus session of its own, without the
# accessibility bridge: GLib would otherwise start daemons that outlive it.
export NO_AT_BRIDGE=1
exec dbus-run-session -- "$@"
