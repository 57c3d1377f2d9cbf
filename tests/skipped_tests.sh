#!/bin/sh
# The tests that a ctest run skipped, each with its reason, from ctest's JUnit report(s):
#   skipped_tests.sh REPORT.xml...
# The reason is the test's own: the message of a GoogleTest skip (the line after "Skipped"), a
# "Skipped: ..." line, or else the last line the test printed. Reports that are missing are passed
# over (a run that stopped early writes none).
found=0
for report in "$@"; do
  [ -f "$report" ] && found=1
done
[ "$found" = 1 ] || exit 0
for report in "$@"; do
  [ -f "$report" ] && cat "$report"
done | awk '
function unescape(s) {
  gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\x27", s)
  gsub(/&amp;/, "\\&", s)
  return s
}
function output_line(line) {
  if (after_skipped && line != "") {
    reason = line
    after_skipped = 0
    return
  }
  if (line ~ /: Skipped$/) { after_skipped = 1; return }
  if (line ~ /^Skipped: /) { reason = substr(line, 10); return }
  if (line == "" || line ~ /^\[/ || line ~ /^Running main\(\)/ || line ~ /^Note: Google Test/) return
  last = line
}
/<testcase / {
  name = $0
  sub(/.*<testcase name="/, "", name)
  sub(/".*/, "", name)
  name = unescape(name)
  skipped = 0; reason = ""; last = ""; after_skipped = 0; in_output = 0
}
/<skipped/ { skipped = 1 }
{
  line = $0
  if (line ~ /<system-out>/) { in_output = 1; sub(/.*<system-out>/, "", line) }
  if (in_output) {
    done = line ~ /<\/system-out>/
    sub(/<\/system-out>.*/, "", line)
    output_line(unescape(line))
    if (done) in_output = 0
  }
}
/<\/testcase>/ {
  if (skipped) {
    count++
    text[count] = name ": " (reason != "" ? reason : (last != "" ? last : "(no reason given)"))
  }
}
END {
  if (count == 0) { print "No test was skipped."; exit }
  printf "%d test%s skipped:\n", count, count == 1 ? " was" : "s were"
  for (i = 1; i <= count; i++) print "  " text[i]
}'
