# Wine prefix helpers shared by the test scripts. Source this file; it
# defines functions only.
#
#   wine_prefix_ready DIR   creates the prefix in DIR if it is missing, waits
#                           until its first session has ended, and makes its
#                           service manager patient with slow service starts.
#   wine_session_start      keeps one Wine session up until wine_session_end,
#   wine_session_end        so that Wine does not stop and restart its own
#                           services between two test programs.

WINE64=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
_wine_keeper=""
_wine_keep_dir=""

wine_prefix_ready() {
  export WINEPREFIX="$1" WINEDEBUG=-all
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$WINE64" wineboot --init >/dev/null 2>&1 || true
    # The new prefix's first session is still settling when wineboot
    # returns; a service started in it fails. Wait for that session to end.
    "$WINESERVER" -w
  fi
  # A service process has this long to connect to the service manager.
  # Wine's default (10 s) is shorter than a first start takes on a busy
  # two-core machine. Wine reads this value as a string of milliseconds,
  # unlike Windows, which takes a number.
  "$WINE64" reg add 'HKLM\System\CurrentControlSet\Control' /v ServicesPipeTimeout \
    /t REG_SZ /d 120000 /f >/dev/null 2>&1
  # The value is read when the service manager starts: end this session.
  "$WINESERVER" -w
}

wine_session_start() {
  _wine_keep_dir="$(mktemp -d "${TMPDIR:-/tmp}/kestrom-wine-session.XXXXXX")"
  mkfifo "$_wine_keep_dir/keep"
  # A command prompt waiting on a pipe that stays open keeps the session up.
  "$WINE64" cmd /c "set /p x=" <"$_wine_keep_dir/keep" >/dev/null 2>&1 &
  _wine_keeper=$!
  exec 7>"$_wine_keep_dir/keep"
  # Wait until the session is up before anything else starts a Wine
  # program. The program that starts a session starts Wine's own processes
  # too (wineserver, services, devices), and they inherit its standard
  # output: if a test program were first, they would hold its output pipe
  # open for the whole session and ctest would wait for it for ever.
  # Starting a program returns once the session's boot has finished.
  "$WINE64" cmd /c exit >/dev/null 2>&1 </dev/null
}

wine_session_end() {
  [ -n "$_wine_keeper" ] || return 0
  # Ending the prefix's wineserver ends every program of it, the keeper
  # included (programs started in the session share its pipe, so closing
  # our end alone does not end it).
  "$WINESERVER" -k >/dev/null 2>&1 || true
  exec 7>&-
  wait "$_wine_keeper" 2>/dev/null || true
  rm -rf "$_wine_keep_dir"
  _wine_keeper=""
}
