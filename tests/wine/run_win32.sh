#!/usr/bin/env bash
# make run-win32: tavrek.exe under wine against tavrek-sim, in a wine prefix of its own.
#   run_win32.sh DIR SIM EXE [SIM_OPTION...] [-- MONITOR_OPTION...]
# DIR holds the prefix and the links its COM ports lead to; it is made on the first run (that
# takes a minute) and kept. Every COM port of the prefix leads into DIR/ports, never to a serial
# device of the host; tavrek-sim's terminal becomes the COM port it serves (COM1 by default).
# The monitor gets -pb1 before the options given, so a later -pb chooses another port or rate.
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [ "${1:-}" = --monitor ]; then
  # Run by tavrek-sim, with TAVREK_COM<n> naming its terminal.
  prefix=$2 ports=$3 exe=$4
  shift 4
  rm -f "$ports"/com*
  for variable in "${!TAVREK_COM@}"; do
    n=${variable#TAVREK_COM}
    case "$n" in
    '' | *[!0-9]*) continue ;;
    esac
    if [ "$n" -ge 1 ] && [ "$n" -le 256 ] && [ -n "${!variable}" ]; then
      ln -sfn "${!variable}" "$ports/com$n"
    fi
  done
  export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
  unset DISPLAY WAYLAND_DISPLAY
  exec wine "$exe" -pb1 "$@"
fi

if [ $# -lt 3 ]; then
  echo "usage: run_win32.sh DIR SIM EXE [SIM_OPTION...] [-- MONITOR_OPTION...]" >&2
  exit 2
fi
dir=$1 sim=$2 exe=$3
shift 3
sim_options=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  sim_options+=("$1")
  shift
done
[ $# -gt 0 ] && shift
wine=$(command -v wine) wineserver=$(command -v wineserver)
if [ -z "$wine" ] || [ -z "$wineserver" ]; then
  echo "run-win32: wine is not installed (apt-get install wine)" >&2
  exit 1
fi
mkdir -p "$dir" || exit 1
dir=$(cd "$dir" && pwd)
prefix=$dir/prefix ports=$dir/ports

# A prefix is ready when all its COM ports, and nothing else, lead into $ports.
ready() {
  [ -d "$prefix/dosdevices" ] || return 1
  local mapped other
  mapped=$(find "$prefix/dosdevices" -maxdepth 1 -name 'com*' -lname "$ports/com*" | wc -l)
  other=$(find "$prefix/dosdevices" -maxdepth 1 -name 'com*' ! -lname "$ports/com*" -print -quit)
  [ "$mapped" = 256 ] && [ -z "$other" ]
}
if ! ready; then
  echo "run-win32: making the wine prefix $prefix (once)" >&2
  if ! "$here/wine_prefix.sh" setup "$prefix" "$ports" "$wine" "$wineserver" >"$dir/setup.log" 2>&1; then
    echo "run-win32: the wine prefix could not be made (see $dir/setup.log)" >&2
    exit 1
  fi
fi
exec "$sim" "${sim_options[@]}" -- "$here/run_win32.sh" --monitor "$prefix" "$ports" "$exe" "$@"
