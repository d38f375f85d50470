#!/bin/sh
# SPDX-License-Identifier: ISC
# The end-to-end cases that want the target's own kernel, which qemu-user
# cannot stand in for: every option set under the system-call filter
# (Seccomp 2, NoNewPrivs 1, no SIGSYS), the kernel's arrival stamps, the
# reply from the address asked on wildcard and dual-stack sockets, and a
# forbidden call ending the run; then, given SANDBOX_TEST, the filter call
# by call as this kernel runs it. The kernels stage's guests run it from
# their init (../harness/kernels.sh); natively ctest runs it in a network
# namespace of its own. A POSIX shell (busybox's in the guests).
#   guest_cases.sh [--loopback] GUEST_RUN PROGRAM DYNAMIC_PROGRAM FORBIDDEN_CALL_LIBRARY [SANDBOX_TEST]
# --loopback: first bring up lo with the two IPv6 addresses the cases ask
# (only where the network is the script's own: a guest, a new namespace).
set -u
if [ "${1:-}" = --loopback ]; then
	shift
	ip link set lo up && ip -6 addr add fd53::1/128 dev lo && ip -6 addr add fd53::2/128 dev lo ||
		exit 1
fi
if [ $# -lt 4 ]; then
	echo "usage: guest_cases.sh [--loopback] GUEST_RUN PROGRAM DYNAMIC_PROGRAM FORBIDDEN_CALL_LIBRARY [SANDBOX_TEST]" >&2
	exit 2
fi
run=$1 p=$2 dynamic=$3 forbidden=$4 sandbox_test=${5:-}
passed=0 failed=0

# case NAME WANT ARGS...: runs guest_run ARGS; each word key=value of WANT
# must be on every start's line, each N:key=value on start N's.
case_() {
	name=$1 want=$2
	shift 2
	out=$("$run" "$@" 2>&1)
	missing=
	for w in $want; do
		case $w in
		[0-9]:*)
			lines=$(echo "$out" | grep "^start=${w%%:*} ")
			w=${w#*:}
			;;
		*) lines=$(echo "$out" | grep "^start=") ;;
		esac
		if [ -z "$lines" ] || ! echo "$lines" | while read -r l; do
			case " $l " in *" $w "*) ;; *) exit 1 ;; esac
		done; then
			missing="$missing $w"
		fi
	done
	if [ -z "$missing" ]; then
		passed=$((passed + 1))
		echo "ok     $name"
	else
		failed=$((failed + 1))
		echo "FAILED $name: not$missing"
		echo "$out" | sed 's/^/       /'
	fi
}

# Filtered, answered, and not saying that it serves without a filter.
on="status=0 seccomp=2 nonewprivs=1 warned=0"
case_ "one-shot" "$on replies=1 from=asked" -- "$p"
case_ "-k; the next start takes the kernel's arrival time" \
	"status=0 replies=1 1:seccomp=2 1:nonewprivs=1 2:stamp=arrival" -R 2 -q 300 -- "$p" -k
case_ "without -k the next start's receive time is its own" \
	"status=0 replies=1 2:stamp=start" -R 2 -q 300 -- "$p"
case_ "-t" "$on replies=3" -n 3 -- "$p" -t 5
case_ "-k -t; the next start takes the kernel's arrival time" \
	"$on replies=3 2:stamp=arrival" -R 2 -q 300 -n 3 -- "$p" -k -t 5
case_ "-s" "$on replies=1" -- "$p" -s
case_ "-s -t" "$on replies=3" -n 3 -- "$p" -s -t 5
case_ "-d with a logger" "$on replies=1 logged=1" -l -- "$p" -d
case_ "-d without a logger" "$on replies=1" -- "$p" -d
case_ "-d -t with a logger" "$on replies=3 logged=3" -l -n 3 -- "$p" -d -t 5
case_ "-r" "$on replies=3" -n 3 -- "$p" -t 5 -r 100
case_ "every option" "$on replies=3 logged=3" -l -n 3 -- "$p" -d -k -s -t 5 -r 100
case_ "IPv4 wildcard socket, a second address asked" "$on replies=1 from=asked" \
	-f 4 -c 127.0.0.1 -a 127.0.0.2 -- "$p"
case_ "IPv4 wildcard socket, a second address asked, -t" "$on replies=3 from=asked" \
	-f 4 -c 127.0.0.1 -a 127.0.0.2 -n 3 -- "$p" -t 5
case_ "IPv6 wildcard socket, a second address asked" "$on replies=1 from=asked" \
	-f 6 -c fd53::1 -a fd53::2 -- "$p"
case_ "dual-stack socket asked over IPv4" "$on replies=1 from=asked" \
	-f 46 -c 127.0.0.1 -a 127.0.0.3 -- "$p"
case_ "dual-stack socket asked over IPv4, -t" "$on replies=3 from=asked" \
	-f 46 -c 127.0.0.1 -a 127.0.0.3 -n 3 -- "$p" -t 5
case_ "dual-stack socket asked over IPv6, -t" "$on replies=3 from=asked" \
	-f 46 -c fd53::1 -a fd53::2 -n 3 -- "$p" -t 5
# The dynamic build, with a library that opens a file inside its receive:
# killed as soon as it receives, before it waits.
case_ "a forbidden call ends the run" "status=sigsys replies=0" \
	-p "$forbidden" -- "$dynamic"
case_ "a forbidden call ends a lingering run" "status=sigsys replies=0" \
	-p "$forbidden" -- "$dynamic" -k -t 5

if [ -n "$sandbox_test" ]; then
	if out=$("$sandbox_test" 2>&1); then
		passed=$((passed + 1))
		echo "ok     the filter call by call ($(echo "$out" | grep -c '^\[       OK') tests of sandbox_test)"
	else
		failed=$((failed + 1))
		echo "FAILED the filter call by call (sandbox_test):"
		echo "$out" | grep -v '^\[ *\(RUN\|OK\) ' | sed 's/^/       /'
	fi
fi
total=$((passed + failed))
echo "$((100 * passed / total))% tests passed, $failed tests failed out of $total"
[ "$failed" = 0 ]
