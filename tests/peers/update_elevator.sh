#!/bin/sh
# The test build's stand-in for pkexec: records how it was called and ends as the test scripted it, in
# $BRENVIA_ROOT/update-elevator: "calls" gets one line of arguments per start, "exit-code" holds the status to
# end with (126 is a refused authorization, 127 a failed one; any other status is the setup program's, which
# this stand-in then does not run). Without "exit-code" the authorization is granted and the program runs
# as root the way pkexec runs it: a cleared environment but for the machine's root (and the sanitizers'
# options), PKEXEC_UID naming the person who asked ("pkexec-uid" when the test says who that is, else the
# caller), its status passed on.
folder="${BRENVIA_ROOT:-/}/update-elevator"
mkdir -p "$folder"
echo "$*" >> "$folder/calls"
if [ -f "$folder/exit-code" ]; then exit "$(cat "$folder/exit-code")"; fi
if [ "$(id -u)" != 0 ]; then exit 127; fi
person=$(id -u)
if [ -f "$folder/pkexec-uid" ]; then person=$(cat "$folder/pkexec-uid"); fi
for name in BRENVIA_ROOT ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS; do
  eval "value=\${$name-}"
  if [ -n "$value" ]; then set -- "$name=$value" "$@"; fi
done
exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin PKEXEC_UID="$person" "$@"
