#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The man page renders without warnings; the systemd units verify.
#   docs_test.sh RESPONDER
set -euo pipefail
responder=$1
top=$(cd "$(dirname "$0")/.." && pwd)
fail=0

warnings=$(groff -man -ww -z "$top/man/sntp-responder.8" 2>&1)
if [ -n "$warnings" ]; then echo "FAIL: groff warns: $warnings"; fail=1; else echo "ok: man page"; fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS RUNNING "EXIT STATUS" "SEE ALSO" STANDARDS; do
	grep -q "^\.SH \"\?$section\"\?$" "$top/man/sntp-responder.8" || { echo "FAIL: no $section section"; fail=1; }
done

# Every option the program accepts is in the man page's synopsis and has
# its own entry under OPTIONS.
man=$top/man/sntp-responder.8
optstring=$(sed -n 's/.*getopt(argc, argv, "\([^"]*\)").*/\1/p' "$top/main.cpp")
[ -n "$optstring" ] || { echo "FAIL: no getopt option string in main.cpp"; fail=1; }
for opt in $(tr -d ':' <<<"$optstring" | grep -o .); do
	if grep -qF ".RB [ \\-$opt" "$man" && grep -qE "^\.BI? \\\\-$opt( |$)" "$man"; then
		echo "ok: -$opt in the man page"
	else
		echo "FAIL: -$opt is not in the man page's synopsis and options"
		fail=1
	fi
done

# The examples' command lines are the ones the man page shows.
unman() { sed -e 's/\\-/-/g' | tr -s ' \t' ' ' | sed 's/^ //; s/ $//'; }
while read -r line; do
	grep -q . <<<"$line" || continue
	if unman <"$man" | grep -qxF "$(unman <<<"$line")"; then
		echo "ok: man page shows: $line"
	else
		echo "FAIL: man page lacks the example line: $line"
		fail=1
	fi
done < <(grep -v '^#' "$top/examples/inetd.conf"
	grep -E '^\s*server_args' "$top/examples/sntp-responder.xinetd"
	grep '^ExecStart=' "$top/examples/sntp-responder.service")

# systemd is not PID 1 here: the units are checked, with the program's
# path pointing at the build.
units=$(mktemp -d /tmp/sntp-units.XXXXXX)
trap 'rm -rf "$units"' EXIT
cp "$top/examples/sntp-responder.socket" "$units/"
sed "s|/usr/local/sbin/sntp-responder|$responder|" "$top/examples/sntp-responder.service" \
	>"$units/sntp-responder.service"
if out=$(cd "$units" && systemd-analyze verify sntp-responder.socket sntp-responder.service 2>&1) &&
	[ -z "$out" ]; then
	echo "ok: systemd units verify"
else
	echo "FAIL: systemd-analyze verify: $out"
	fail=1
fi
exit "$fail"
