#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The man page renders and lints without warnings, its sections in the
# order of man-pages(7), and the one the build made carries the version
# that -V prints; the systemd units verify.
#   docs_test.sh RESPONDER BUILT_MAN_PAGE
set -euo pipefail
responder=$1 built=$2
top=$(cd "$(dirname "$0")/.." && pwd)
fail=0
# A builder's LANG may name a locale that is not installed, which man
# complains of: the pages are linted in C.UTF-8 then, which is always there.
if [ -n "$(locale 2>&1 >/dev/null)" ]; then
	export LC_ALL=C.UTF-8
fi
for tool in groff mandoc man systemd-analyze; do
	command -v "$tool" >/dev/null || { echo "SKIP: no $tool here"; exit 77; }
done

for page in "$top/man/sntp-responder.8" "$built"; do
	warnings=$(groff -man -ww -z "$page" 2>&1; mandoc -Tlint "$page" 2>&1;
		man --warnings -l "$page" 2>&1 >/dev/null) || true
	if [ -n "$warnings" ]; then echo "FAIL: $page: $warnings"; fail=1; else echo "ok: $page lints clean"; fi
done
# Short enough to read: at most 250 lines as man shows it at 80 columns.
lines=$(MANWIDTH=80 man -l "$top/man/sntp-responder.8" 2>/dev/null | wc -l)
if [ "$lines" -le 250 ]; then echo "ok: $lines lines at 80 columns"; else echo "FAIL: $lines lines at 80 columns, over 250"; fail=1; fi
# NAME, SYNOPSIS, DESCRIPTION, OPTIONS, EXIT STATUS, then the program's
# own, then FILES, STANDARDS, EXAMPLES and SEE ALSO last.
sections=$(sed -n 's/^\.SH "\?\([^"]*\)"\?$/\1/p' "$top/man/sntp-responder.8" | paste -sd '|' -)
order='^NAME\|SYNOPSIS\|DESCRIPTION\|OPTIONS\|EXIT STATUS\|.*\|FILES\|STANDARDS\|EXAMPLES\|(COPYRIGHT\|)?SEE ALSO$'
if grep -qE "$order" <<<"$sections"; then
	echo "ok: sections in order"
else
	echo "FAIL: sections out of order: $sections"
	fail=1
fi
version=$("$responder" -V </dev/null) || { echo "FAIL: -V exits $?"; fail=1; }
if grep -qxF ".TH SNTP-RESPONDER 8 $(sed -n 's/^\.TH SNTP-RESPONDER 8 \([^ ]*\) .*/\1/p' "$built") \"$version\" \"System Manager's Manual\"" "$built"; then
	echo "ok: the built man page's footer says $version"
else
	echo "FAIL: the built man page's footer is not \"$version\": $(grep '^\.TH' "$built")"
	fail=1
fi

# Every option the program accepts is in the man page's synopsis (the
# flags in one bracket, each option with a value in its own) and has its own
# entry under OPTIONS.
man=$top/man/sntp-responder.8
optstring=$(sed -n 's/^constexpr char OPTIONS\[\] = "\([^"]*\)";/\1/p' "$top/options.cpp")
[ -n "$optstring" ] || { echo "FAIL: no option string (OPTIONS) in options.cpp"; fail=1; }
for opt in $(tr -d ':+' <<<"$optstring" | grep -o .); do
	if grep -qE "^\.RB \[ \\\\-([a-zA-Z]*$opt[a-zA-Z]* \]|$opt$)" "$man" &&
		grep -qE "^\.B[IR]? \\\\-$opt( |$)" "$man"; then
		echo "ok: -$opt in the man page"
	else
		echo "FAIL: -$opt is not in the man page's synopsis and options"
		fail=1
	fi
done

# The examples' command lines are the ones the man page shows (as a line
# of its own, or set in bold).
unman() { sed -e 's/\\-/-/g' -e 's/^\.B //' | tr -s ' \t' ' ' | sed 's/^ //; s/ $//'; }
# (The page is read once: grep -q in a pipeline would end the writer early,
# and pipefail would count that as a miss.)
shown=$(unman <"$man")
while read -r line; do
	grep -q . <<<"$line" || continue
	if grep -qxF "$(unman <<<"$line")" <<<"$shown"; then
		echo "ok: man page shows: $line"
	else
		echo "FAIL: man page lacks the example line: $line"
		fail=1
	fi
done < <(grep -hv '^#' "$top/examples/inetd.conf"
	grep -E '^\s*server_args' "$top/examples/sntp-responder.xinetd"
	grep '^ExecStart=' "$top/examples/sntp-responder.service")

# scripts/serve -h prints its usage, from the comment under its licence
# line, and exits 0; a wrong option exits 2 with the same on standard error.
usage=$(bash "$top/scripts/serve" -h 2>/dev/null) && rc=0 || rc=$?
if [ "$rc" = 0 ] && grep -q '^  scripts/serve \[-a ADDRESS\]' <<<"$usage" && ! grep -q SPDX <<<"$usage"; then
	echo "ok: scripts/serve -h prints its usage"
else
	echo "FAIL: scripts/serve -h exits $rc and prints: $usage"
	fail=1
fi
rc=0
usage=$(bash "$top/scripts/serve" -x 2>&1 >/dev/null) || rc=$?
if [ "$rc" = 2 ] && grep -q '^  scripts/serve ' <<<"$usage"; then
	echo "ok: scripts/serve -x exits 2 with its usage on standard error"
else
	echo "FAIL: scripts/serve -x exits $rc and says: $usage"
	fail=1
fi

# systemd is not PID 1 here: the units are checked, with the program's
# path pointing at the build.
units=$(mktemp -d /tmp/sntp-units.XXXXXX)
trap 'rm -rf "$units"' EXIT
cp "$top/examples/sntp-responder.socket" "$units/"
sed "s|/usr/local/sbin/sntp-responder|$responder|" "$top/examples/sntp-responder.service" \
	>"$units/sntp-responder.service"
# Documentation= names the man page: verify finds the built one.
mkdir -p "$units/man/man8" && cp "$built" "$units/man/man8/"
if out=$(cd "$units" && MANPATH=$units/man systemd-analyze verify sntp-responder.socket sntp-responder.service 2>&1) &&
	[ -z "$out" ]; then
	echo "ok: systemd units verify"
else
	echo "FAIL: systemd-analyze verify: $out"
	fail=1
fi
exit "$fail"
