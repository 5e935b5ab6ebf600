#!/usr/bin/env bash
# The desktop window under Xvfb: the real zelvo-desktop starts the backend (the real one when it is
# built, else the fake), shows the page with a probe added, and the probe must see "backend-ready"
# and the answers of get_backend_port and of an unknown command through the bridge. A screenshot
# goes to tests/artifacts/. Then the window is closed as a window manager would close it: the
# close line is printed once, the process ends and the backend with it.
#   window_test.sh <zelvo-desktop> <fake backend> <source dir> <artifacts dir> [real backend]
# Every wait is bounded; the whole test takes at most about three minutes.
set -u
desktop=$1 fake=$2 src=$3 artifacts=$4 backend=${5:-}

work=$(mktemp -d /tmp/zelvo-window-test.XXXXXX)
xvfb_pid="" desktop_pid="" backend_pid=""
cleanup() {
  [ -n "$desktop_pid" ] && kill -9 "$desktop_pid" 2>/dev/null
  [ -n "$backend_pid" ] && kill -9 "$backend_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() {
  echo "FAIL: $*"
  echo "----- zelvo-desktop output -----"
  cat "$work/desktop.log" 2>/dev/null | tail -n 80
  mkdir -p "$artifacts" && cp "$work/desktop.log" "$artifacts/desktop_window.log" 2>/dev/null
  exit 1
}
# wait_for <seconds> <command...>: polls every 0.2 s.
wait_for() {
  local limit=$1; shift
  local end=$((SECONDS + limit))
  while [ $SECONDS -lt $end ]; do "$@" && return 0; sleep 0.2; done
  "$@"
}
port_free() { ! (exec 3<>/dev/tcp/127.0.0.1/8145) 2>/dev/null; }
gone() { local state; state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1); [ -z "$state" ] || [ "$state" = Z ]; }
logged() { grep -qF -- "$1" "$work/desktop.log"; }

wait_for 30 port_free || fail "port 8145 is taken"

mkdir -p "$work/bin" "$work/base/dist" "$artifacts"
cp "$desktop" "$work/bin/zelvo-desktop"
if [ -n "$backend" ] && [ -x "$backend" ]; then
  cp "$backend" "$work/bin/zelvo-backend"; kind=real
else
  cp "$fake" "$work/bin/zelvo-backend"; kind=fake
fi
if [ -f "$src/dist/index.html" ]; then
  cp "$src"/dist/* "$work/base/dist/"; page="the page from dist/"
else
  echo '<!doctype html><html><head><title>probe</title></head><body><h1>Zelvo</h1></body></html>' \
    > "$work/base/dist/index.html"; page="a stand-in page"
fi
python3 - "$work/base/dist/index.html" "$src/tests/desktop/window_probe.html" <<'PY' || fail "cannot add the probe"
import re, sys
page, probe = open(sys.argv[1], encoding="utf-8").read(), open(sys.argv[2], encoding="utf-8").read()
m = re.search(r"<head[^>]*>", page, re.I)
page = page[:m.end()] + probe + page[m.end():] if m else probe + page
open(sys.argv[1], "w", encoding="utf-8").write(page)
PY
echo "window test: $kind backend, $page"

display=""
for n in $(seq 99 140); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || fail "no free X display"
Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for 10 xdpyinfo -display "$display" >/dev/null 2>&1 || fail "Xvfb did not start"

# exec all the way down, so that $! is zelvo-desktop itself and the clean-up can kill it.
(cd "$work/base" && exec env DISPLAY="$display" ZELVO_BASE_DIR="$work/base" ZELVO_WEBVIEW_CONSOLE=1 NO_COLOR=1 \
  "$work/bin/zelvo-desktop") >"$work/desktop.log" 2>&1 &
desktop_pid=$!

wait_for 60 logged "Backend started on port 8145 (PID: " || fail "the backend did not start"
logged "Found existing zelvo-backend" && fail "another program's backend took port 8145 during the test and was adopted"
backend_pid=$(sed -n 's/.*Backend started on port 8145 (PID: \([0-9]*\)).*/\1/p' "$work/desktop.log" | head -n1)
probe_lines=('ZELVO-PROBE event backend-ready {"port":8145}' 'ZELVO-PROBE port 8145 number'
             'ZELVO-PROBE rejected command get_backend_portx not found' 'ZELVO-PROBE echo {"n":1}'
             'ZELVO-PROBE open-refused' 'ZELVO-PROBE app Zelvo本地AI知识库 1.0.0 main')
all_reported() { local line; for line in "${probe_lines[@]}"; do logged "$line" || return 1; done; }
if ! wait_for 40 all_reported; then
  for line in "${probe_lines[@]}"; do logged "$line" || echo "missing: $line"; done
  fail "the page did not report everything through the bridge"
fi
logged "ZELVO-PROBE no-bridge" && fail "the bridge was missing in the page"

tree=$(xwininfo -display "$display" -root -tree 2>/dev/null)
wid=$(printf '%s\n' "$tree" | grep -F '"Zelvo本地AI知识库"' | head -n1 | awk '{print $1}')
[ -n "$wid" ] || fail "no window titled Zelvo本地AI知识库"
geometry=$(xwininfo -display "$display" -id "$wid" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
[ "$geometry" = "1200x800" ] || fail "window is $geometry, not 1200x800"

sleep 2  # let the page paint
timeout 20 import -display "$display" -window root "$artifacts/desktop_window.png" || fail "no screenshot"
echo "screenshot: $artifacts/desktop_window.png"

# Close the window as a window manager does: WM_DELETE_WINDOW through WM_PROTOCOLS.
python3 - "$display" "$wid" <<'PY' || fail "cannot send the close request"
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]
d = x.XOpenDisplay(sys.argv[1].encode())
if not d: sys.exit(1)
wid = int(sys.argv[2], 16)
ev = Event()
ev.xclient.type = 33  # ClientMessage
ev.xclient.window = wid
ev.xclient.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
ev.xclient.format = 32
ev.xclient.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(d, wid, 0, 0, ctypes.byref(ev))
x.XFlush(d)
PY
wait_for 10 gone "$desktop_pid" || fail "zelvo-desktop did not end after its window closed"
wait "$desktop_pid" 2>/dev/null; status=$?
desktop_pid=""
[ "$status" -eq 0 ] || fail "zelvo-desktop ended with status $status"
[ "$(grep -cF 'Window closed, backend will be terminated' "$work/desktop.log")" -eq 1 ] \
  || fail "the close line was not printed exactly once"
wait_for 1 gone "$backend_pid" || fail "the backend (PID $backend_pid) outlived zelvo-desktop"
backend_pid=""
cp "$work/desktop.log" "$artifacts/desktop_window.log"
echo "window test passed"
