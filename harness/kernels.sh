# SPDX-License-Identifier: ISC
# Sourced by scripts/test: the kernels stage. Debian's own kernels for the
# boards' architectures boot under qemu-system (TCG, no network device but
# loopback), each with an initramfs of the architecture's busybox-static,
# the program cross-built against musl and its guest-side tests, and run
# tests/guest_cases.sh there: what qemu-user cannot (a seccomp filter,
# socket stamps, the kernel's own socket options for each architecture).
# Debian has no kernel for big-endian MIPS: it stays under qemu-user.
# Kernels and busybox come with apt-get download, cached in
# build-kernels/cache; each guest builds in build-kernels/ARCH.

# Debian architecture, kernel flavour, console, then qemu and its machine.
KERNEL_GUESTS=("arm64:arm64:ttyAMA0:qemu-system-aarch64 -M virt -cpu cortex-a57 -m 512"
	"armhf:armmp-lpae:ttyAMA0:qemu-system-arm -M virt -cpu cortex-a15 -m 512"
	"mipsel:4kc-malta:ttyS0:qemu-system-mipsel -M malta -m 256 -vga none")
KERNELS_DIR=build-kernels

# Installs qemu-system, cpio and the cross builds' packages (which adds the
# architectures to dpkg, so that their packages can be downloaded).
kernels_packages() {
	need_packages qemu-system-arm qemu-system-mips cpio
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
		for pkg in "$pkg:./boot/vmlinuz-*" "busybox-static:./bin/busybox"; do
			member=${pkg#*:}
			pkg=${pkg%%:*}
			version=$(apt-cache show --no-all-versions "$pkg:$arch" | sed -n 's/^Version: //p')
			dir=$KERNELS_DIR/cache/$arch/${pkg}_${version//:/%3a}
			[ -e "$dir/done" ] && continue
			rm -rf "$KERNELS_DIR/cache/$arch/${pkg}_"*
			mkdir -p "$dir"
			kernels_download "$dir" "$pkg:$arch" || return 1
			dpkg-deb --fsys-tarfile "$dir"/*.deb | tar -x -C "$dir" --wildcards "$member" || return 1
			rm -f "$dir"/*.deb
			touch "$dir/done"
		done
	done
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
	(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$dir/initramfs.gz"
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
	# Bounded: a guest that hangs is stopped, and fails.
	timeout 1200 $qemu -smp 1 -nographic -nic none -no-reboot -kernel "$kernel" \
		-initrd "$dir/initramfs.gz" -append "console=$console panic=-1 quiet" \
		</dev/null >"$dir/console.log" 2>&1 || rc=$?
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
