#!/usr/bin/env bash
# SPDX-License-Identifier: ISC
# cmake --install into a scratch DESTDIR lays out the expected tree.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
dest=$(mktemp -d /tmp/sntp-install.XXXXXX)
trap 'rm -rf "$dest"' EXIT
DESTDIR=$dest cmake --install "$build" --prefix /opt/sntp >/dev/null
expected="opt/sntp/sbin/sntp-responder
opt/sntp/share/doc/sntp-responder/inetd.conf
opt/sntp/share/doc/sntp-responder/sntp-responder.service
opt/sntp/share/doc/sntp-responder/sntp-responder.socket
opt/sntp/share/doc/sntp-responder/sntp-responder.xinetd
opt/sntp/share/man/man8/sntp-responder.8"
got=$(cd "$dest" && find . -type f | sed 's|^\./||' | sort)
if [ "$got" != "$expected" ]; then
	printf 'installed tree differs:\n%s\nexpected:\n%s\n' "$got" "$expected"
	exit 1
fi
[ -x "$dest/opt/sntp/sbin/sntp-responder" ] || { echo "program not executable"; exit 1; }
echo "ok: installed tree"
