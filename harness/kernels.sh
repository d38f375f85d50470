# SPDX-License-Identifier: ISC
# Sourced by scripts/test: the kernels stage. Debian's own kernels for the
# boards' architectures boot under qemu-system (TCG, no network device but
# loopback, save the sync guest's below), each with an initramfs of the
# architecture's busybox-static, the program cross-built against musl and
# its guest-side tests, and run tests/guest_cases.sh there: what qemu-user
# cannot (a seccomp filter, socket stamps, the kernel's own socket options
# for each architecture). Debian has no kernel for big-endian MIPS: it
# stays under qemu-user. Kernels, busybox and the sync guest's daemons
# come with apt-get download, cached in build-kernels/cache; each guest
# builds in build-kernels/ARCH.

# Debian architecture, kernel flavour, console, then qemu and its machine.
KERNEL_GUESTS=("arm64:arm64:ttyAMA0:qemu-system-aarch64 -M virt -cpu cortex-a57 -m 512"
	"armhf:armmp-lpae:ttyAMA0:qemu-system-arm -M virt -cpu cortex-a15 -m 512"
	"mipsel:4kc-malta:ttyS0:qemu-system-mipsel -M malta -m 256 -vga none")
KERNELS_DIR=build-kernels
# The one guest that also tries -s with the sync daemons small boxes run
# (tests/guest_sync.sh): on a NIC of qemu's user networking, inside a
# network namespace of the stage's own whose loopback has a chronyd -x on
# port 123, it lets busybox ntpd, systemd-timesyncd and chrony keep its
# clock in turn. One architecture keeps the stage's time proportionate.
KERNELS_SYNC_ARCH=arm64
# Its NIC's modules (virtio over MMIO), in load order, from the kernel's package.
KERNELS_SYNC_MODULES=(drivers/virtio/virtio_mmio net/core/failover drivers/net/net_failover
	drivers/net/virtio_net)
# Its daemons' packages, unpacked with the libraries they need.
KERNELS_SYNC_PACKAGES=(chrony systemd-timesyncd)

# Installs qemu-system, cpio, chrony (the sync guest's server, -x: never
# the host's clock) and the cross builds' packages (which adds the
# architectures to dpkg, so that their packages can be downloaded).
kernels_packages() {
	need_packages qemu-system-arm qemu-system-mips cpio chrony util-linux iproute2
	cross_packages
}

# kernels_download DIR PKG:ARCH: the package's current .deb into DIR; the
# package lists are updated once if they name a version no longer there.
kernels_download() {
	(cd "$1" && rm -f ./*.deb && {
		apt-get download -qq "$2" 2>/dev/null ||
			{ apt-get update -qq && apt-get download -qq "$2"; }
	}) >/dev/null 2>&1 || {
		echo "cannot download $2" >&2
		return 1
	}
}

# The kernel package the flavour's metapackage names (linux-image-6.1.0-N-FLAVOUR).
kernels_package() { # flavour, architecture
	apt-cache depends "linux-image-$1:$2" 2>/dev/null |
		sed -n 's/^ *Depends: \(linux-image-[0-9][^:]*\).*/\1/p' | head -n 1
}

# kernels_fetch: each guest's kernel and busybox into the cache, unless
# the version the package lists name is there already. Before the stages.
kernels_fetch() {
	local g arch flavour pkg member version dir
	for g in "${KERNEL_GUESTS[@]}"; do
		IFS=: read -r arch flavour _ <<<"$g"
		pkg=$(kernels_package "$flavour" "$arch")
		# Package lists older than the architecture's addition lack it.
		[ -n "$pkg" ] || { apt-get update -qq && pkg=$(kernels_package "$flavour" "$arch"); }
		[ -n "$pkg" ] || {
			echo "no kernel package for linux-image-$flavour:$arch" >&2
			return 1
		}
		local members=("./boot/vmlinuz-*") m
		if [ "$arch" = "$KERNELS_SYNC_ARCH" ]; then
			for m in "${KERNELS_SYNC_MODULES[@]}"; do members+=("./lib/modules/*/kernel/$m.ko"); done
		fi
		for pkg in "$pkg" busybox-static; do
			[ "$pkg" = busybox-static ] && members=(./bin/busybox)
			version=$(apt-cache show --no-all-versions "$pkg:$arch" | sed -n 's/^Version: //p')
			dir=$KERNELS_DIR/cache/$arch/${pkg}_${version//:/%3a}
			# (done names what was taken: a cache from before the
			# modules were wanted is taken again.)
			[ "$(cat "$dir/done" 2>/dev/null)" = "${members[*]}" ] && continue
			rm -rf "$KERNELS_DIR/cache/$arch/${pkg}_"*
			mkdir -p "$dir"
			kernels_download "$dir" "$pkg:$arch" || return 1
			dpkg-deb --fsys-tarfile "$dir"/*.deb | tar -x -C "$dir" --wildcards "${members[@]}" || return 1
			rm -f "$dir"/*.deb
			echo "${members[*]}" >"$dir/done"
		done
	done
	kernels_sync_fetch "$KERNELS_SYNC_ARCH"
}

# The library packages PKG:ARCH... need, and theirs: one name a line
# (apt-cache asked once a level: each call reads every package list).
kernels_libraries() { # arch, packages
	local arch=$1 level seen=" " p next
	shift
	level=("$@")
	while [ ${#level[@]} -gt 0 ]; do
		next=()
		for p in "${level[@]}"; do
			[[ "$seen" == *" $p "* ]] && continue
			seen+="$p "
			echo "$p"
			next+=("$p:$arch")
		done
		[ ${#next[@]} -gt 0 ] || break
		level=($(apt-cache depends "${next[@]}" 2>/dev/null |
			sed -n "s/^ *\(Pre\)\{0,1\}Depends: \(lib[^ <>:]*\):$arch\$/\2/p" | sort -u))
	done
}

# kernels_sync_fetch ARCH: the sync guest's daemons and their libraries,
# unpacked into one tree (not installed), and a busybox of the guest's
# architecture with ntpd (Debian's busybox-static has none), cross-built
# static from the source harness/busybox.sh fetches. Cached by versions.
kernels_sync_fetch() {
	local arch=$1 triplet t pkgs versions dir p
	for t in "${CROSS_TARGETS[@]}"; do
		[ "${t%%:*}" = "$arch" ] && IFS=: read -r _ triplet _ <<<"$t"
	done
	pkgs=($(kernels_libraries "$arch" "${KERNELS_SYNC_PACKAGES[@]}")) || return 1
	versions=$(apt-cache show --no-all-versions "${pkgs[@]/%/:$arch}" |
		sed -n 's/^Package: //p; s/^Version: //p' | paste -d ' ' - - | sort)
	dir=$KERNELS_DIR/cache/$arch/sync
	if [ "$(cat "$dir/done" 2>/dev/null)" != "$versions" ]; then
		rm -rf "$dir" && mkdir -p "$dir/deb" "$dir/tree" || return 1
		for p in "${pkgs[@]}"; do
			kernels_download "$dir/deb" "$p:$arch" || return 1
			dpkg-deb -x "$dir"/deb/*.deb "$dir/tree" || return 1
		done
		rm -rf "$dir/deb"
		echo "$versions" >"$dir/done"
	fi
	busybox_build || return 1
	local src=$BUSYBOX_DIR/src/tree out=$KERNELS_DIR/cache/$arch/busybox-ntpd version
	version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version)
	[ "$(cat "$out/done" 2>/dev/null)" = "$version" ] && return 0
	rm -rf "$out" && mkdir -p "$out" && cp -a "$src" "$out/tree" || return 1
	# The ntpd applet alone (and what the guest's test asks of it), static.
	(cd "$out/tree" && make distclean && make allnoconfig &&
		sed -i -e 's/^# CONFIG_\(NTPD\|STATIC\|FEATURE_IPV6\) is not set$/CONFIG_\1=y/' .config &&
		{ yes '' || true; } | make oldconfig && make -j "$(nproc)" CROSS_COMPILE="$triplet-") \
		>"$out/build.log" 2>&1 && grep -q '^CONFIG_NTPD=y' "$out/tree/.config" ||
		{ echo "busybox ntpd for $arch: build failed (see $out/build.log)" >&2; return 1; }
	"$triplet-strip" -o "$out/busybox" "$out/tree/busybox" && rm -rf "$out/tree" &&
		echo "$version" >"$out/done"
}

# The cached kernel, or busybox, of ARCH.
kernels_file() { # arch, boot/vmlinuz-* or bin/busybox
	local f
	for f in "$KERNELS_DIR/cache/$1"/*/$2; do
		[ -e "$f" ] && echo "$f" && return 0
	done
	echo "not in the cache: $2 of $1 (kernels_fetch)" >&2
	return 1
}

# kernels_root ARCH TRIPLET DIR: the guest's initramfs, DIR/initramfs.gz:
# busybox, the init, and the program and its tests at the paths they were
# built at, with the shared libraries the dynamic ones need.
kernels_root() {
	local arch=$1 triplet=$2 dir=$3 root f lib interp top
	top=$(pwd)
	root=$dir/root
	rm -rf "$root"
	mkdir -p "$root"/{bin,lib,proc,sys,dev,tmp,etc}
	cp "$(kernels_file "$arch" bin/busybox)" "$root/bin/busybox" || return 1
	cp harness/kernels_init.sh "$root/init"
	local files=("$top/$dir/sntp-responder" "$top/$dir/tests/sntp-responder-dynamic"
		"$top/$dir/tests/libforbidden_call.so" "$top/$dir/tests/guest_run"
		"$top/$dir/tests/sandbox_test" "$top/$dir/tests/sandbox_dump")
	for f in "${files[@]}"; do
		mkdir -p "$root$(dirname "$f")"
		"$triplet-strip" -o "$root$f" "$f" || return 1
	done
	mkdir -p "$root$top/tests"
	cp tests/guest_cases.sh "$root$top/tests/"
	# The libraries the dynamic ones need, and theirs, from the cross
	# compiler's own target tree; the loader at the path they name.
	local queue=("${files[@]}") seen=" "
	while [ ${#queue[@]} -gt 0 ]; do
		f=${queue[0]}
		queue=("${queue[@]:1}")
		interp=$(readelf -lW "$f" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
		if [ -n "$interp" ] && [ ! -e "$root$interp" ]; then
			mkdir -p "$root$(dirname "$interp")"
			cp -L "/usr/$triplet/lib/$(basename "$interp")" "$root$interp" || return 1
		fi
		for lib in $(readelf -dW "$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
			[[ "$seen" == *" $lib "* ]] && continue
			seen+="$lib "
			cp -L "/usr/$triplet/lib/$lib" "$root/lib/$lib" || return 1
			queue+=("/usr/$triplet/lib/$lib")
		done
	done
	cat >"$root/etc/guest.conf" <<-EOF
		GUEST_CASES=$top/tests/guest_cases.sh
		GUEST_RUN=$top/$dir/tests/guest_run
		PROGRAM=$top/$dir/sntp-responder
		DYNAMIC=$top/$dir/tests/sntp-responder-dynamic
		FORBIDDEN=$top/$dir/tests/libforbidden_call.so
		SANDBOX_TEST=$top/$dir/tests/sandbox_test
	EOF
	if [ "$arch" = "$KERNELS_SYNC_ARCH" ]; then
		kernels_sync_root "$arch" "$root" || return 1
		cp tests/guest_sync.sh "$root$top/tests/"
		echo "GUEST_SYNC=$top/tests/guest_sync.sh" >>"$root/etc/guest.conf"
	fi
	(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$dir/initramfs.gz"
}

# kernels_sync_root ARCH ROOT: the sync guest's NIC modules, busybox
# ntpd, chronyd and systemd-timesyncd with the libraries they need (from
# the unpacked tree, at their own paths), and the users they run as.
kernels_sync_root() {
	local arch=$1 root=$2 tree=$KERNELS_DIR/cache/$1/sync/tree m f lib d queue seen=" " modules=
	mkdir -p "$root/lib/nic"
	for m in "${KERNELS_SYNC_MODULES[@]}"; do
		f=$(kernels_file "$arch" "lib/modules/*/kernel/$m.ko") || return 1
		cp "$f" "$root/lib/nic/" && modules+=" /lib/nic/$(basename "$f")"
	done
	cp "$KERNELS_DIR/cache/$arch/busybox-ntpd/busybox" "$root/bin/busybox-ntpd" || return 1
	queue=(usr/sbin/chronyd lib/systemd/systemd-timesyncd)
	while [ ${#queue[@]} -gt 0 ]; do
		f=${queue[0]}
		queue=("${queue[@]:1}")
		mkdir -p "$root/$(dirname "$f")" && cp -L "$tree/$f" "$root/$f" || return 1
		[[ "$f" == lib/ld-* ]] && continue
		for lib in $(readelf -dW "$tree/$f" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p') \
			$(readelf -lW "$tree/$f" | sed -n 's/.*Requesting program interpreter: \/\(.*\)]/\1/p'); do
			[[ "$seen" == *" $lib "* ]] && continue
			seen+="$lib "
			for d in "$tree"/lib/*-linux-gnu "$tree"/usr/lib/*-linux-gnu "$tree"/usr/lib/*-linux-gnu/systemd "$tree"; do
				[ -e "$d/$lib" ] && break
			done
			[ -e "$d/$lib" ] || { echo "$lib: not in $tree" >&2; return 1; }
			d=${d#"$tree"}
			queue+=("${d#/}${d:+/}$lib")
		done
	done
	printf 'root:x:0:0::/:/bin/sh\nsystemd-timesync:x:997:997::/:/bin/false\n' >"$root/etc/passwd"
	printf 'root:x:0:\nsystemd-timesync:x:997:\n' >"$root/etc/group"
	cat >>"$root/etc/guest.conf" <<-EOF
		SYNC_MODULES="$modules"
		SYNC_NTPD=/bin/busybox-ntpd
		SYNC_CHRONYD=/usr/sbin/chronyd
		SYNC_TIMESYNCD=/lib/systemd/systemd-timesyncd
		SYNC_SKIP="$(kernels_sync_skip)"
	EOF
}

# Why the sync guest cannot have its server outside it, or nothing: its
# qemu needs user networking, and the stage a network namespace of its own.
kernels_sync_skip() {
	local qemu
	qemu=$(kernels_qemu "$KERNELS_SYNC_ARCH")
	if ! "${qemu%% *}" -M none -netdev help 2>/dev/null | grep -qx user; then
		echo "${qemu%% *} has no user networking"
	elif ! unshare -n true 2>/dev/null; then
		echo "no network namespace for the guest's server (unshare -n)"
	elif ! command -v chronyd >/dev/null; then
		echo "no chronyd for the guest's server"
	fi
}

# The qemu command line of ARCH's guest.
kernels_qemu() {
	local g
	for g in "${KERNEL_GUESTS[@]}"; do
		[ "${g%%:*}" = "$1" ] && echo "${g#*:*:*:}"
	done
}

# kernels_served DIR COMMAND...: COMMAND in a network namespace of its own
# whose loopback has a chronyd -x (which never sets a clock) answering on
# port 123, started and stopped here by its pid; qemu's user networking
# takes the guest's 10.0.2.2 there. COMMAND's status.
kernels_served() {
	local dir=$1 server rc=0 i
	shift
	ip link set lo up || return 1
	mkdir -p "$dir/chrony" && chmod 700 "$dir/chrony"
	cat >"$dir/chrony.conf" <<-EOF
		port 123
		bindaddress 127.0.0.1
		allow 127.0.0.1
		local stratum 1
		cmdport 0
		bindcmdaddress $dir/chrony/chronyd.sock
		pidfile $dir/chrony/chronyd.pid
	EOF
	chronyd -x -d -u root -f "$dir/chrony.conf" >"$dir/chronyd.log" 2>&1 &
	server=$!
	for i in $(seq 50); do
		ss -Hunl 'sport = :123' | grep -q . && break
		sleep 0.1
	done
	"$@" || rc=$?
	kill "$server" && wait "$server"
	return $rc
}

# kernels_guest GUEST: builds the program and its guest-side tests for the
# guest's architecture (no emulator: they run on the guest's kernel),
# packs them, boots the guest, and says what it booted and what passed.
kernels_guest() {
	local arch flavour console qemu t triplet cpu dir kernel start rc=0
	IFS=: read -r arch flavour console qemu <<<"$1"
	for t in "${CROSS_TARGETS[@]}"; do
		[ "${t%%:*}" = "$arch" ] && IFS=: read -r _ triplet cpu _ <<<"$t"
	done
	dir=$KERNELS_DIR/$arch
	start=$SECONDS
	cmake -S . -B "$dir" -DSNTP_WERROR=ON -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$cpu" \
		-DCMAKE_CXX_COMPILER="$triplet-g++" -DSNTP_LIBC=musl \
		-DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST >/dev/null &&
		cmake --build "$dir" -j "$(nproc)" --target sntp-responder sntp-responder-dynamic \
			forbidden_call guest_run sandbox_test sandbox_dump >/dev/null &&
		kernels_root "$arch" "$triplet" "$dir" || return 1
	kernel=$(kernels_file "$arch" 'boot/vmlinuz-*') || return 1
	local built=$((SECONDS - start))
	start=$SECONDS
	# Bounded: a guest that hangs is stopped, and fails. The sync guest
	# has a NIC on qemu's user networking, in a namespace with the server.
	local run=(timeout 1200 $qemu -smp 1 -nographic -no-reboot -kernel "$kernel"
		-initrd "$dir/initramfs.gz" -append "console=$console panic=-1 quiet")
	if [ "$arch" = "$KERNELS_SYNC_ARCH" ] && [ -z "$(kernels_sync_skip)" ]; then
		unshare -n bash -c "$(declare -f kernels_served); kernels_served \"\$@\"" - "$(pwd)/$dir" \
			"${run[@]}" -netdev user,id=n0 -device virtio-net-device,netdev=n0 \
			</dev/null >"$dir/console.log" 2>&1 || rc=$?
	else
		"${run[@]}" -nic none </dev/null >"$dir/console.log" 2>&1 || rc=$?
	fi
	local booted=$((SECONDS - start))
	tr -d '\r' <"$dir/console.log" | sed -n '/^guest: /,$p' | grep -v '^\[ *[0-9.]*\] '
	grep -q '^guest: passed' "$dir/console.log" || rc=1
	echo "-- $arch: $(tr -d '\r' <"$dir/console.log" | sed -n 's/^guest: \(Linux .*\)/\1/p'), ${qemu%% *} ${qemu#* }; built in ${built}s, the guest took ${booted}s"
	return $rc
}

# The stage: every guest, side by side, each into its own log.
kernels_stage() {
	local g arch failed=0
	declare -A guest
	mkdir -p "$KERNELS_DIR"
	for g in "${KERNEL_GUESTS[@]}"; do
		arch=${g%%:*}
		kernels_guest "$g" >"$KERNELS_DIR/$arch.log" 2>&1 &
		guest[$arch]=$!
	done
	for g in "${KERNEL_GUESTS[@]}"; do
		arch=${g%%:*}
		wait "${guest[$arch]}" || failed=1
		cat "$KERNELS_DIR/$arch.log"
	done
	return $failed
}
