# SPDX-License-Identifier: ISC
# Sourced: boots systemd as PID 1 in a throw-away container, for the tests
# and benchmarks that run the shipped units for real.
#
# The container's root is an overlay over this machine's root whose upper
# layer lives on a fresh tmpfs, so nothing the container writes reaches the
# machine; it has a private network (its own loopback) and cannot set the
# clock (no CAP_SYS_TIME). Its whole life is bounded by a timeout, and
# container_stop, which the caller puts in its EXIT trap, stops it and
# unmounts everything, also after a failure.
#
#   container_prepare LIFETIME_S   mounts the root; sets CT_ROOT
#   (the caller copies files into $CT_ROOT here)
#   container_boot                 boots it; sets CT_LEADER
#   container_run CMD...           runs CMD inside (all namespaces)
#   container_net CMD...           runs CMD from this machine in its network
#   container_stop
#
# For the shipped units: container_install_units (after container_prepare),
# fresh_socket and timesyncd_offset (after container_boot); for a package,
# container_free_ntp (after container_prepare).

CT_DIR= CT_ROOT= CT_NSPAWN= CT_LEADER= CT_LIFETIME= CT_CGROUPS=

container_prepare() {
	CT_LIFETIME=$1
	CT_DIR=$(mktemp -d /tmp/sntp-container.XXXXXX) || return 1
	mount -t tmpfs -o mode=0755,size=1g sntp-container "$CT_DIR" || return 1
	mkdir "$CT_DIR/upper" "$CT_DIR/work" "$CT_DIR/root"
	mount -t overlay sntp-container-root \
		-o "lowerdir=/,upperdir=$CT_DIR/upper,workdir=$CT_DIR/work" "$CT_DIR/root" || return 1
	CT_ROOT=$CT_DIR/root
	# nspawn builds the container's /dev itself; what lies under the
	# machine's /dev mount must not be in the way.
	find "$CT_ROOT/dev" -mindepth 1 -maxdepth 1 -exec rm -rf {} + 2>/dev/null
	# The machine's own machine-id and hostname would be shared.
	rm -f "$CT_ROOT/etc/machine-id"
	: >"$CT_ROOT/etc/machine-id"
	return 0
}

# nspawn makes the container's control groups (payload, supervisor) beside
# its caller's in systemd's hierarchy: two containers started from one
# group would share them, and each container's systemd would clean up the
# other's units (a service start failing with EXIT_STATUS=219, "Failed to
# kill control group"). A group of its own for each, in that hierarchy
# and in the unified one beside it; the caller is moved there by
# container_enter_cgroups.
container_make_cgroups() {
	local ctl path dir
	while IFS=: read -r _ ctl path; do
		case $ctl in
		name=systemd) dir=/sys/fs/cgroup/systemd ;;
		'') dir=/sys/fs/cgroup && [ -d /sys/fs/cgroup/unified ] && dir=/sys/fs/cgroup/unified ;;
		*) continue ;;
		esac
		dir=$dir${path%/}/${CT_DIR##*/}
		mkdir "$dir" 2>/dev/null && CT_CGROUPS="$CT_CGROUPS $dir"
	done </proc/self/cgroup
	[ -n "$CT_CGROUPS" ]
}

container_enter_cgroups() {
	local dir
	for dir in $CT_CGROUPS; do echo "$BASHPID" >"$dir/cgroup.procs" || return 1; done
}

container_boot() {
	container_make_cgroups || { echo "container: no control group of its own" >&2; return 1; }
	# nspawn filters the clock calls out of a container without CAP_SYS_TIME;
	# the two that also read the clock state are let through. Setting the
	# clock stays impossible: the kernel refuses any change without that
	# capability, and settimeofday and clock_settime stay filtered.
	(container_enter_cgroups && exec timeout -k 5 "$CT_LIFETIME" systemd-nspawn -q -D "$CT_ROOT" \
		--private-network --register=no --keep-unit --boot --console=passive \
		--system-call-filter="adjtimex clock_adjtime") >"$CT_DIR/console" 2>&1 &
	CT_NSPAWN=$!
	# The leader is the container's systemd, a grandchild of timeout; until
	# they are there, pgrep finds nothing (and fails).
	local try nspawn
	for try in $(seq 100); do
		nspawn=$(pgrep -P "$CT_NSPAWN" -x systemd-nspawn | head -1) || true
		[ -n "$nspawn" ] && { CT_LEADER=$(pgrep -P "$nspawn" | head -1) || true; }
		[ -n "$CT_LEADER" ] && [ "$(cat "/proc/$CT_LEADER/comm" 2>/dev/null)" = systemd ] && break
		CT_LEADER=
		sleep 0.1
	done
	[ -n "$CT_LEADER" ] || { echo "container: no systemd came up" >&2; tail -20 "$CT_DIR/console" >&2; return 1; }
	# Bounded wait for the boot to finish ("degraded" is fine: some
	# machine units have no business in a container).
	local state
	for try in $(seq 120); do
		state=$(container_run systemctl is-system-running 2>/dev/null) || true
		case $state in running | degraded) return 0 ;; esac
		sleep 0.25
	done
	echo "container: boot did not finish ($state)" >&2
	tail -20 "$CT_DIR/console" >&2
	return 1
}

container_run() {
	nsenter -t "$CT_LEADER" -a "$@"
}

container_net() {
	nsenter -t "$CT_LEADER" -n "$@"
}

container_stop() {
	# Run from an EXIT trap: every step is tried, whatever failed before.
	set +e
	if [ -n "$CT_NSPAWN" ]; then
		# SIGTERM makes nspawn shut the container down in order; bounded.
		kill "$CT_NSPAWN" 2>/dev/null
		local nspawn
		nspawn=$(pgrep -P "$CT_NSPAWN" -x systemd-nspawn | head -1)
		[ -n "$nspawn" ] && kill "$nspawn" 2>/dev/null
		for _ in $(seq 100); do
			kill -0 "$CT_NSPAWN" 2>/dev/null || break
			sleep 0.1
		done
		[ -n "$nspawn" ] && kill -KILL "$nspawn" 2>/dev/null
		kill -KILL "$CT_NSPAWN" 2>/dev/null
		wait "$CT_NSPAWN" 2>/dev/null
		CT_NSPAWN= CT_LEADER=
	fi
	# Emptied once the container is down; deepest first.
	local dir
	for dir in $CT_CGROUPS; do
		find "$dir" -depth -type d -exec rmdir {} + 2>/dev/null
	done
	CT_CGROUPS=
	if [ -n "$CT_DIR" ]; then
		mountpoint -q "$CT_DIR/root" && umount "$CT_DIR/root"
		mountpoint -q "$CT_DIR" && umount "$CT_DIR"
		rmdir "$CT_DIR" 2>/dev/null
		CT_DIR= CT_ROOT=
	fi
	return 0
}

# The program where the shipped units expect it, the units unchanged, and
# systemd-timesyncd asking 127.0.0.1. The caller starts the socket.
container_install_units() {
	local etc=$CT_ROOT/etc/systemd/system pkg=build/tools/systemd-timesyncd d
	# Debian's chrony and systemd-timesyncd conflict: timesyncd is unpacked.
	installed systemd-timesyncd || unpacked_tool systemd-timesyncd lib/systemd/systemd-timesyncd >/dev/null ||
		return 1
	install -m 755 "$1" "$CT_ROOT/usr/local/sbin/sntp-responder"
	cp examples/sntp-responder.socket examples/sntp-responder.service "$etc/"
	container_free_ntp
	if ! installed systemd-timesyncd; then
		# Through the merged-/usr paths: unpacked straight into the root, its
		# lib/ would replace the /lib symlink.
		for d in etc usr; do cp -rT "$pkg/$d" "$CT_ROOT/$d"; done
		cp -rT "$pkg/lib" "$CT_ROOT/usr/lib"
	fi
	mkdir -p "$CT_ROOT/etc/systemd/timesyncd.conf.d" "$etc/systemd-timesyncd.service.d"
	printf '[Time]\nNTP=127.0.0.1\nFallbackNTP=\n' >"$CT_ROOT/etc/systemd/timesyncd.conf.d/sntp-test.conf"
	# timesyncd keeps off containers by default; it cannot set the clock
	# here. It is restarted for every fresh sample: no start limit.
	printf '[Unit]\nConditionVirtualization=\nStartLimitIntervalSec=0\n' \
		>"$etc/systemd-timesyncd.service.d/sntp-test.conf"
}

# Masks the services of this machine that would take the NTP port, or serve it.
container_free_ntp() {
	local unit
	for unit in chrony chronyd inetd openbsd-inetd xinetd; do
		ln -sf /dev/null "$CT_ROOT/etc/systemd/system/$unit.service"
	done
}

# A first request on a freshly started socket, as after a boot, with no
# process serving yet.
fresh_socket() {
	container_run systemctl stop sntp-responder.service sntp-responder.socket
	container_run systemctl start sntp-responder.socket
}

# timesyncd's latest sample, in microseconds; it starts afresh each time.
timesyncd_offset() {
	container_run systemctl restart systemd-timesyncd
	local out
	for _ in $(seq 40); do
		out=$(container_run timedatectl timesync-status 2>/dev/null || true)
		if grep -q '^ *Offset:' <<<"$out"; then
			# "+44.788ms", "-4us", "-4μs" (in a UTF-8 locale), or "0"
			sed -n 's/^ *Offset: *//p' <<<"$out" | sed 's/\(μ\|µ\)s$/us/' | awk '
				/us$/ { v = $1 + 0 } /ms$/ { v = $1 * 1000 } /[0-9]s$/ { v = $1 * 1e6 }
				/^[-+]?0$/ { v = 0 }
				END { if (v == "") exit 1; print v }'
			return
		fi
		sleep 0.25
	done
	echo "timesyncd took no sample: $out" >&2
	return 1
}
