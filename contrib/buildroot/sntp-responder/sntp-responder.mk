# SPDX-License-Identifier: ISC
################################################################################
#
# sntp-responder
#
################################################################################
# The package for a Buildroot tree: copy this directory to
# package/sntp-responder and source its Config.in from package/Config.in.
# scripts/release writes the version and the hashes; the site is a
# placeholder while the project has no public home (put the tarball into
# the download directory, BR2_DL_DIR).

SNTP_RESPONDER_VERSION = 1.1.0
SNTP_RESPONDER_SITE = https://sntp-responder.example.org/releases
SNTP_RESPONDER_LICENSE = ISC
SNTP_RESPONDER_LICENSE_FILES = LICENSE

# Buildroot's own flags alone (its hardening options included); the
# tests follow BUILD_TESTING, which Buildroot turns off.
# The NTS build (-DSNTP_NTS=ON) is not offered: it needs GnuTLS and a
# static nettle against the same C library (docs/nts.md).
SNTP_RESPONDER_CONF_OPTS = -DSNTP_HARDENING=OFF \
	-DSNTP_SYSTEMD_UNITDIR=/usr/lib/systemd/system \
	-DSNTP_INSTALL_UNITS=$(if $(BR2_INIT_SYSTEMD),ON,OFF)

define SNTP_RESPONDER_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(@D)/examples/sntp-responder.init \
		$(TARGET_DIR)/etc/init.d/S50sntp-responder
endef

define SNTP_RESPONDER_INSTALL_INIT_SYSTEMD
	$(INSTALL) -d $(TARGET_DIR)/usr/lib/systemd/system/sockets.target.wants
	ln -sf ../sntp-responder.socket \
		$(TARGET_DIR)/usr/lib/systemd/system/sockets.target.wants/sntp-responder.socket
endef

$(eval $(cmake-package))
