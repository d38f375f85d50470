# SPDX-License-Identifier: ISC
# Sourced by sh before an OpenWrt init script: stand-ins of the functions
# that /etc/rc.common, procd.sh and /lib/functions.sh give it, which
# record what it asks in $RECORD (one line per call) and read UCI files
# from $UCI_DIR (the plain syntax: config, option and list lines).

record() { echo "$*" >>"$RECORD"; }
procd_open_instance() { record procd_open_instance "$@"; }
procd_set_param() { record procd_set_param "$@"; }
procd_append_param() { record procd_append_param "$@"; }
procd_close_instance() { record procd_close_instance "$@"; }
procd_add_reload_trigger() { record procd_add_reload_trigger "$@"; }
logger() { record logger "$@"; }

# config_load NAME: CONFIG_<section>_<option> as functions.sh sets them
# (a list's values joined by spaces, and each as _ITEM<n>, _LENGTH).
config_load() {
	local file="$UCI_DIR/$1"
	[ -r "$file" ] || return 1
	eval "$(awk '
		function value(s) { sub(/^[ \t]+/, "", s); sub(/^[^ \t]+[ \t]+[^ \t]+[ \t]+/, "", s); gsub(/^'\''|'\''$/, "", s); return s }
		/^[ \t]*#/ || /^[ \t]*$/ { next }
		$1 == "config" { s = $3; gsub(/'\''/, "", s); next }
		$1 == "option" { printf "CONFIG_%s_%s='\''%s'\''\n", s, $2, value($0); next }
		$1 == "list" {
			n = ++len[s "_" $2]
			printf "CONFIG_%s_%s_ITEM%d='\''%s'\''\nCONFIG_%s_%s_LENGTH=%d\n", s, $2, n, value($0), s, $2, n
			printf "CONFIG_%s_%s=\"${CONFIG_%s_%s:+$CONFIG_%s_%s }%s\"\n", s, $2, s, $2, s, $2, value($0)
		}' "$file")"
}
# (The locals have names of their own: the caller's variable may be v.)
config_get() { # var section option [default]
	local _get
	eval "_get=\${CONFIG_$2_$3-}"
	[ -n "$_get" ] || _get=${4-}
	eval "$1=\$_get"
}
config_get_bool() { # var section option [default]
	local _bool
	config_get _bool "$2" "$3" "${4-}"
	case $_bool in
	1 | on | true | yes | enabled) _bool=1 ;;
	0 | off | false | no | disabled) _bool=0 ;;
	*) _bool=${4-0} ;;
	esac
	eval "$1=\$_bool"
}
config_list_foreach() { # section option function
	local _i=1 _n _item
	eval "_n=\${CONFIG_$1_$2_LENGTH:-0}"
	while [ "$_i" -le "$_n" ]; do
		eval "_item=\$CONFIG_$1_$2_ITEM$_i"
		"$3" "$_item"
		_i=$((_i + 1))
	done
}
