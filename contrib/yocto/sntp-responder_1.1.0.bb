# SPDX-License-Identifier: ISC
# The recipe for a Yocto/OpenEmbedded layer: copy it to
# recipes-support/sntp-responder/ in the layer. scripts/release writes the
# hash and the licence's checksum and names the file for the version; the
# URL is a placeholder while the project has no public home (put the
# tarball into DL_DIR).
SUMMARY = "Minimal SNTP server started per request by a super-server"
DESCRIPTION = "Answers SNTP requests from the system clock as a stratum 1 \
server, started by systemd socket activation or an inetd; never sets the clock."
HOMEPAGE = "https://sntp-responder.example.org/"
LICENSE = "ISC"
LIC_FILES_CHKSUM = "file://LICENSE;md5=00000000000000000000000000000000"

SRC_URI = "https://sntp-responder.example.org/releases/sntp-responder-${PV}.tar.gz"
SRC_URI[sha256sum] = "0000000000000000000000000000000000000000000000000000000000000000"

inherit cmake systemd update-rc.d

# The distribution's flags alone (no build type: they stand alone), no
# tests, the units where this distribution's systemd looks. Against
# glibc, poky's C library, the program is linked dynamically; against
# musl, statically.
# The NTS build (-DSNTP_NTS=ON) is not offered: a recipe that wants it
# adds the option and DEPENDS on gnutls and nettle (docs/nts.md).
EXTRA_OECMAKE = "-DSNTP_HARDENING=OFF -DBUILD_TESTING=OFF \
                 -DSNTP_SYSTEMD_UNITDIR=${systemd_system_unitdir} \
                 -DSNTP_INSTALL_UNITS=${@bb.utils.contains('DISTRO_FEATURES', 'systemd', 'ON', 'OFF', d)}"
EXTRA_OECMAKE:append:libc-glibc = " -DSNTP_STATIC=OFF"

# Its launcher: systemd's socket unit, else busybox's inetd applet
# (CONFIG_INETD in the image's busybox), which the init script adds it
# to, or starts.
SYSTEMD_SERVICE:${PN} = "sntp-responder.socket"
INITSCRIPT_NAME = "sntp-responder"
INITSCRIPT_PARAMS = "defaults 60"
RDEPENDS:${PN} = "${@bb.utils.contains('DISTRO_FEATURES', 'systemd', 'systemd', 'busybox', d)}"

do_install:append() {
	if ${@bb.utils.contains('DISTRO_FEATURES', 'sysvinit', 'true', 'false', d)}; then
		install -d ${D}${sysconfdir}/init.d
		install -m 0755 ${S}/examples/sntp-responder.init ${D}${sysconfdir}/init.d/sntp-responder
	fi
}
