#!/bin/sh
# Runs a Wayland test binary as the unprivileged user tesk-test: KWin and
# Sway refuse root. Run by a normal user, it runs the binary as it is. As
# root it first makes what only root can: the user (when absent) and the
# X11 socket folder that XWayland needs with the right owner (made by a
# compositor as the user, it breaks other X servers).
if [ "$(id -u)" != 0 ]; then
    exec "$@"
fi
user=tesk-test
if ! id "$user" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/sh "$user" || exit 1
fi
[ -d /tmp/.X11-unix ] || install -d -m 1777 -o root -g root /tmp/.X11-unix
home="$(mktemp -d /tmp/tesk-wayland-home.XXXXXX)"
# The reference venv lives in root's cache, which the user cannot read: the
# dictation tests get their own copy of the small speech model.
build="$(cd "$(dirname "$1")/../.." && pwd)"
venv=""
if [ -f "$build/../venv/whisper-models/tiny.en/model.bin" ]; then
    venv="$home/venv"
    mkdir -p "$venv/whisper-models"
    cp -r "$build/../venv/whisper-models/tiny.en" "$venv/whisper-models/"
fi
chown -R "$user" "$home"
runuser -u "$user" -- env -i HOME="$home" PATH="/usr/local/bin:/usr/bin:/bin" LANG=C.UTF-8 \
    ${CI:+CI="$CI"} ${TESK_BUILD_DIR:+TESK_BUILD_DIR="$TESK_BUILD_DIR"} ${venv:+TESK_VENV="$venv"} "$@"
status=$?
rm -rf "$home"
exit $status
