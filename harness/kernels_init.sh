#!/bin/busybox sh
# SPDX-License-Identifier: ISC
# /init of the kernels stage's guests (kernels.sh packs it with busybox, the
# program and its guest-side tests): mounts what the tests use, runs
# tests/guest_cases.sh (and, in the sync guest, tests/guest_sync.sh) with
# the paths /etc/guest.conf gives, says how it went, and powers the guest
# off (qemu runs with -no-reboot).
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
# /tmp stays the initramfs's own (the root is already writable): the
# program and its tests sit at the build tree's path, which may be under
# /tmp, and a tmpfs there would hide them.
. /etc/guest.conf
echo "guest: Linux $(uname -r) $(uname -m), $(grep -c ^processor /proc/cpuinfo) processor(s)"
ok=1
sh "$GUEST_CASES" --loopback "$GUEST_RUN" "$PROGRAM" "$DYNAMIC" "$FORBIDDEN" "$SANDBOX_TEST" || ok=
# The sync guest's: -s beside the sync daemons, its server outside it.
if [ -n "${GUEST_SYNC:-}" ]; then
	SYNC_SKIP=$SYNC_SKIP sh "$GUEST_SYNC" "$GUEST_RUN" "$PROGRAM" "$SYNC_NTPD" "$SYNC_TIMESYNCD" \
		"$SYNC_CHRONYD" $SYNC_MODULES || ok=
fi
if [ -n "$ok" ]; then
	echo "guest: passed, $(cut -d' ' -f1 /proc/uptime) s after boot"
else
	echo "guest: failed, $(cut -d' ' -f1 /proc/uptime) s after boot"
fi
reboot -f
