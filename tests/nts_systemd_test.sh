#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# The shipped NTS units under systemd as PID 1, in a container, set up by
# docs/nts.md's commands as printed: the responder's socket and service
# with the NTS drop-in, the key exchange's socket (Accept=yes) and
# service, the files through LoadCredential=, with a private CA made by
# the docs' block; chronyd (-x) as the NTS client in the container's
# network. Then the rotation the timer runs, nothing left running, and
# the docs' set-up for inetd (a user of its own).
#   nts_systemd_test.sh RESPONDER KE KEYS
. "$(dirname "$0")/../harness/common.sh"
. harness/nts.sh
responder=$1 exchange=$2 keys=$3
. harness/container.sh

[ "$(id -u)" = 0 ] || skip "booting a container needs root"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn (package systemd-container)"
command -v chronyd >/dev/null || skip "no chronyd (package chrony)"
command -v openssl >/dev/null || skip "no openssl (package openssl) for the test's CA"
fail=0
cli=$(mktemp -d /tmp/sntp-nts-cli.XXXXXX)
# Every step tried, whatever failed before (an EXIT trap under set -e).
cleanup() {
	set +e
	[ -s "$cli/cli/chronyd.pid" ] && kill "$(cat "$cli/cli/chronyd.pid")" 2>/dev/null
	container_stop
	rm -rf "$cli"
}
trap cleanup EXIT

container_prepare 300
etc=$CT_ROOT/etc/systemd/system
for p in "$responder" "$exchange" "$keys"; do
	install -m 755 "$p" "$CT_ROOT/usr/local/sbin/"
done
cp examples/sntp-responder.socket examples/sntp-responder.service examples/sntp-nts-ke.socket \
	examples/sntp-nts-ke@.service examples/sntp-nts-keys.service examples/sntp-nts-keys.timer "$etc/"
# The drop-in where an install puts it, and the certificate and its key
# in root's home, where the set-up is run.
mkdir -p "$CT_ROOT/usr/local/share/doc/sntp-responder"
cp examples/sntp-responder-nts.conf "$CT_ROOT/usr/local/share/doc/sntp-responder/"
container_free_ntp
nts_make_ca "$cli" || { echo "FAIL: docs/nts.md's CA block made no certificate"; exit 1; }
cp "$cli/tls.pem" "$cli/tls.key" "$CT_ROOT/root/"
container_boot
setup=$(nts_doc_block "install -d -m 700 /etc/sntp-responder")
check "docs/nts.md's systemd set-up runs as printed" container_run bash -e -c "cd /root && $setup"
modes() { # the key folder's and its files' modes and owners, as the container names them
	local d=/etc/sntp-responder
	container_run stat -c %a-%U "$d" "$d/nts.keys" "$d/tls.pem" "$d/tls.key" | paste -sd ' ' -
}
check "the files are root's alone ($(modes))" test "$(modes)" = "700-root 600-root 600-root 600-root"
check "both sockets listening" container_run systemctl is-active --quiet sntp-responder.socket sntp-nts-ke.socket

# chronyd in the container's network, its files here.
container_net bash -c "$(declare -f nts_chronyd nts_doc_block recipes_text); nts_chronyd '$cli' 4460" >/dev/null ||
	check "chronyd starts" false
check "chrony selects the server, authenticated" nts_await_selected "$cli" 25
authdata=$(nts_chronyc "$cli" -n -N authdata || true)
echo "$authdata"
check "authdata: NTS, AEAD 15, 8 cookies of 100 bytes" \
	test "$(nts_authdata "$cli" Cook)-$(nts_authdata "$cli" CLen)" = 8-100

# The timer's rotation, as it runs it; chrony keeps on.
check "the rotation runs" container_run systemctl start sntp-nts-keys.service
check "the key file is still root's alone" test "$(container_run stat -c %a-%U /etc/sntp-responder/nts.keys)" = 600-root
sleep 2
check "still authenticated after the rotation" nts_await_selected "$cli" 5

prop() { container_run systemctl show --property="$2" --value "$1"; } # unit, property
accepted=$(prop sntp-nts-ke.socket NAccepted)
check "the key exchange was started per connection ($accepted)" test "${accepted:-0}" -ge 1
running=$(container_run systemctl list-units --no-legend --state=active 'sntp-nts-ke@*' || true)
check "no key exchange left running" test -z "$running"
records=$(container_run journalctl -q --no-pager -o export --output-fields=EXIT_CODE,EXIT_STATUS,UNIT_RESULT \
	-u 'sntp-nts-ke@*' -u sntp-responder.service -u sntp-nts-keys.service |
	grep -E '^(UNIT_RESULT=|EXIT_STATUS=[1-9]|EXIT_CODE=(killed|dumped))' | sort | uniq -c | paste -sd ';' - || true)
check "journal: no run failed${records:+ ($records)}" test -z "$records"
own=$(container_run journalctl -q --no-pager -t sntp-nts-ke -t sntp-responder 2>/dev/null || true)
check "journal: no refusal, and every run under its own filter" \
	bash -c '! grep -qE "refused|no system-call filter" <<<"$1"' _ "$own"
exposure=$(container_run systemd-analyze security --no-pager sntp-nts-ke@x.service 2>&1 | tail -1)
echo "figure: systemd-analyze security of the key exchange's unit: $exposure"
# The set-up for inetd, as printed: the files become its user's alone.
setup=$(nts_doc_block "useradd")
check "docs/nts.md's inetd set-up runs as printed" container_run bash -e -c "cd /root && $setup"
check "the files are sntp-nts's alone ($(modes))" \
	test "$(modes)" = "700-sntp-nts 600-sntp-nts 600-sntp-nts 600-sntp-nts"
[ "$fail" = 0 ] || { echo "journal:"; container_run journalctl -q --no-pager -n 40 2>&1 | tail -40; }
exit "$fail"
