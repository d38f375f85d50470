# SPDX-License-Identifier: ISC
# Sourced by the recipe test: the recipes the docs print, taken out as
# printed, one file per block, and sorted by what they are.
#
#   recipes_man PAGE DIR      the man page's no-fill blocks (.nf to .fi),
#                             their escapes (\- and \e) as man prints them
#   recipes_text FILE DIR     a plain text's blocks (README.Debian): a block
#                             is indented by four columns or more beyond the
#                             line before it, which ends in a colon; it ends
#                             at a line indented less than its first; its
#                             own indentation is taken off
#   recipe_kind BLOCK         prints what the block is, from its first line:
#                             service-dropin ([Service]), socket-dropin
#                             ([Socket]), commands (systemctl or chronyd
#                             lines), inspect (file or readelf lines on
#                             the installed program), xinetd (service NAME), nft (table ...),
#                             busybox-inetd and busybox-ntpd (the applet
#                             run), queue (sysctl and ss lines), uci
#                             (OpenWrt's uci lines), inetd (every line an
#                             inetd.conf line), or unknown
# Each block is written to DIR as SOURCE.N, N counting from 1.

recipes_man() {
	local page=$1 dir=$2 name
	name=$(basename "$page")
	awk -v out="$dir/$name" '
		/^\.nf/ { n++; inside = 1; next }
		/^\.fi/ { inside = 0; next }
		inside {
			gsub(/\\-/, "-"); gsub(/\\e/, "\\")
			print > (out "." n)
		}' "$page"
}

recipes_text() {
	local file=$1 dir=$2 name
	name=$(basename "$file")
	awk -v out="$dir/$name" '
		function indent(s) { match(s, /^ */); return RLENGTH }
		/^[ \t]*$/ { blank++; next }
		{
			d = indent($0)
			if (inside && d >= depth) {
				for (; blank > 0; blank--) print "" > (out "." n)
				print substr($0, depth + 1) > (out "." n)
				next
			}
			inside = 0
			if (last ~ /:$/ && d >= indent(last) + 4) {
				n++; inside = 1; depth = d; blank = 0
				print substr($0, depth + 1) > (out "." n)
				next
			}
			last = $0; blank = 0
		}' "$file"
}

recipe_kind() {
	local first
	first=$(head -1 "$1")
	case $first in
	'[Service]') echo service-dropin ;;
	'[Socket]') echo socket-dropin ;;
	systemctl\ * | chronyd\ *) echo commands ;;
	file\ * | readelf\ *) echo inspect ;;
	busybox\ inetd\ *) echo busybox-inetd ;;
	busybox\ ntpd\ *) echo busybox-ntpd ;;
	sysctl\ *) echo queue ;;
	uci\ *) echo uci ;;
	service\ *) echo xinetd ;;
	table\ *) echo nft ;;
	*)
		if awk '!/^[^ \t]+[ \t]+dgram[ \t]+udp6?[ \t]+wait(\.[0-9]+)?[ \t]+[^ \t]+[ \t]+\// { bad = 1 }
			END { exit bad }' "$1"; then
			echo inetd
		else
			echo unknown
		fi
		;;
	esac
}
