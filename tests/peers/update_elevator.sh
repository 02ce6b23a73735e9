#!/bin/sh
# The test build's stand-in for pkexec: records how it was called and ends as the test scripted it, in
# $BRENVIA_ROOT/update-elevator: "calls" gets one line of arguments per start, "exit-code" holds the status to
# end with (0 when missing; 126 is a refused authorization, 127 a failed one). Any other status is the setup
# program's, which this stand-in does not run.
folder="${BRENVIA_ROOT:-/}/update-elevator"
mkdir -p "$folder"
echo "$*" >> "$folder/calls"
code=0
if [ -f "$folder/exit-code" ]; then code=$(cat "$folder/exit-code"); fi
exit "$code"
