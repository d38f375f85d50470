#!/usr/bin/env bash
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
