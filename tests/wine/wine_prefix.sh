#!/usr/bin/env bash
# The wine prefix of the tests:
#   wine_prefix.sh setup PREFIX PORTS WINE WINESERVER   a fresh prefix whose COM1 to COM256 are
#                                                       links in PORTS, and a wineserver kept running
#   wine_prefix.sh cleanup PREFIX WINESERVER            ends that prefix's wineserver
# The mapping is written into the registry before anything runs in the prefix: without it wine
# binds COM ports to the host's serial devices. Every name wine could bind is mapped (it numbers
# COM ports up to 256 and gives each host device it finds the next free one), so that no port a
# test opens, COM10 and above included, can reach a real device. Exit status 77: wine is missing
# (the tests skip).
set -u
action=$1
export WINEPREFIX=$2
export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree,mshtml='
unset DISPLAY WAYLAND_DISPLAY

if [ "$action" = cleanup ]; then
  wineserver=$3
  [ -x "$wineserver" ] || exit 0
  timeout 30 "$wineserver" -k 2>/dev/null
  exit 0
fi

ports=$3 wine=$4 wineserver=$5
if [ ! -x "$wine" ] || [ ! -x "$wineserver" ]; then
  echo "wine is not installed: the wine tests are skipped"
  exit 77
fi

# An old prefix may still have its server running.
[ -d "$WINEPREFIX" ] && timeout 30 "$wineserver" -k 2>/dev/null
rm -rf "$WINEPREFIX" "$ports"
mkdir -p "$WINEPREFIX" "$ports" || exit 1
{
  printf 'WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n#arch=win64\n\n'
  printf '[Software\\\\Wine\\\\Ports]\n'
  for n in $(seq 1 256); do
    printf '"COM%s"="%s/com%s"\n' "$n" "$ports" "$n"
  done
} > "$WINEPREFIX/system.reg"

# The first run builds the prefix around that registry; the restart makes wine take the mapping.
if ! timeout 300 "$wine" cmd /c exit >"$ports/../prefix.log" 2>&1; then
  echo "wine could not set up $WINEPREFIX (see $ports/../prefix.log)"
  exit 1
fi
timeout 30 "$wineserver" -k 2>/dev/null
timeout 30 "$wineserver" -w

# One server for every run of the tests, with wine's background processes started here: their
# diagnostics go to files, and they hold no stream of a test. Should the cleanup never run, the
# server still ends two minutes after its last client.
"$wineserver" -p120 </dev/null >"$ports/../wineserver.log" 2>&1
timeout 120 "$wine" cmd /c exit </dev/null >>"$ports/../prefix.log" 2>&1
# Wine reads the registry's names up to COM255 only and gives COM256 to the first host device
# it finds (/dev/ttyS0): that binding of its own is replaced by ours. The running server keeps
# it, and every run checks it again.
for link in "$WINEPREFIX"/dosdevices/com*; do
  n=${link##*/com}
  if [ "$(readlink "$link")" != "$ports/com$n" ]; then
    rm -f "$link"
    ln -s "$ports/com$n" "$link"
  fi
done
for n in $(seq 1 256); do
  if [ "$(readlink "$WINEPREFIX/dosdevices/com$n")" != "$ports/com$n" ]; then
    echo "wine did not take the mapping of COM$n to $ports/com$n"
    ls -l "$WINEPREFIX/dosdevices"
    exit 1
  fi
done
# Nothing else in the prefix may name a host serial device.
for link in "$WINEPREFIX"/dosdevices/com*; do
  case "$(readlink "$link")" in
  "$ports"/com*) ;;
  *)
    echo "wine bound $(basename "$link") to $(readlink "$link")"
    exit 1
    ;;
  esac
done

echo "wine prefix ready: $WINEPREFIX, COM1 to COM256 mapped to $ports"
