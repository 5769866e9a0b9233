#!/bin/sh
# A worker whose descendants do their best to survive a stop: every one ignores SIGTERM;
# the child moves to a process group of its own, its child to a session of its own, and
# an orphan (its parent exits at once) to a session of its own too. Each writes its pid
# to the file $1, the worker last.
trap '' TERM
out=$1
: >> "$out"  # the count below must find the file before any descendant has written

set -m  # job control: the background job gets a process group of its own
sh -c '
  trap "" TERM
  setsid sh -c "trap \"\" TERM; echo \$\$ >> \"\$1\"; exec sleep 1000" sh "$1" &
  echo $$ >> "$1"
  while :; do sleep 1; done
' sh "$out" &
set +m

sh -c 'setsid sh -c "trap \"\" TERM; echo \$\$ >> \"\$1\"; exec sleep 1000" sh "$1" &' sh "$out"

while [ "$(wc -l < "$out")" -lt 3 ]; do sleep 0.01; done
echo $$ >> "$out"
while :; do sleep 1; done
