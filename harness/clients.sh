# SPDX-License-Identifier: ISC
# Sourced by the tests and benchmarks: clients against a running service,
# the checks of the test scripts and the medians of the benchmarks.

# Runs CLIENTS copies of SNTP_CLIENT against ADDR PORT at once, each sending
# EACH requests and waiting up to WAIT_MS for each reply. Prints "sent
# answered wellformed seconds", seconds the wall time of the whole burst.
client_burst() {
	local client=$1 addr=$2 port=$3 clients=$4 each=$5 wait_ms=$6 start=$EPOCHREALTIME counts
	counts=$(for _ in $(seq "$clients"); do "$client" "$addr" "$port" "$each" "$wait_ms" & done |
		awk '{ s += $2; a += $4; g += $6 } END { print s + 0, a + 0, g + 0 }')
	echo "$counts $(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')"
}

# For the test scripts: prints "ok: WHAT" when the command succeeds, else
# "FAIL: WHAT" and sets fail=1.
check() { # what, then the command
	local what=$1
	shift
	if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; fail=1; fi
}

# Prints the offset in seconds that chronyd -Q measures against the server
# at ADDR PORT, without touching the clock, or fails saying what chronyd
# said. NET is - for this machine's network, or the pid of a process in
# whose network namespace chronyd is to run. Further server options follow.
chrony_offset() { # net, addr, port, then server options
	local net=$1 addr=$2 port=$3 out
	shift 3
	local in_net=()
	[ "$net" = - ] || in_net=(nsenter -t "$net" -n)
	out=$(timeout 30 "${in_net[@]}" chronyd -Q -t 8 -f /dev/null \
		"server $addr port $port iburst maxsamples 4 $*" 2>&1 || true)
	chrony_said_offset <<<"$out" || { echo "chronyd said: $out" >&2; return 1; }
}

# Prints the offset from chronyd -Q's output on standard input; fails when
# it took no sample.
chrony_said_offset() {
	sed -n 's/.*System clock wrong by \(-\?[0-9.]*\) seconds (ignored).*/\1/p' | grep .
}

# Prints the median of the numbers on standard input, one per line, or
# "none" when there are none.
median() {
	sort -g | awk '{ a[NR] = $1 } END { if (NR == 0) print "none"; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2 }'
}
