# SPDX-License-Identifier: ISC
# Runs an OpenWrt init script as /etc/rc.common runs a procd one, with
# stand-ins of what rc.common, procd, /lib/functions.sh (UCI) and
# /lib/functions/network.sh (netifd) give it:
#   sh openwrt_standins.sh SCRIPT start|stop|restart|reload|enable
#   sh openwrt_standins.sh --event config.change CONFIG
#       (uci commit CONFIG, then reload_config)
#   sh openwrt_standins.sh --event interface.update INTERFACE
#       (netifd reports a change of the interface)
# The stand-in procd keeps what each service was handed in
# $STANDIN_DIR/procd/SERVICE/: handed the service again, it compares each
# instance with what it had (command, environment, respawn..., and each
# watched file by its content, as procd does) and restarts it where
# anything differs, keeps it where nothing does, stops those no longer
# handed and starts the new ones, for real, in the background. --event
# runs the triggers the services registered that match, as procd does.
# Every call and every decision is a line in $STANDIN_DIR/record. UCI files
# are read from $IPKG_INSTROOT/etc/config, an interface's addresses from
# $STANDIN_DIR/ifstatus/INTERFACE (lines "ipv4 ADDRESS" and "ipv6
# ADDRESS"); $STANDIN_DIR/paths.SERVICE, if there, is sourced after the
# script (where its programs are on this machine).

record() { echo "$*" >>"$STANDIN_DIR/record"; }
logger() { record logger "$@"; }
standins=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")
procd_dir=$STANDIN_DIR/procd

# procd.sh's calls. The instances handed go to a fresh directory, one
# directory each: params (each set_param, and the checksums of the files
# to watch at close), command and env (one word, one VAR=VALUE a line).
procd_lock() { :; }
procd_open_service() { # name, script
	service=$1 instances=0 handed=$procd_dir/.handed.$$
	rm -rf "$handed" && mkdir -p "$handed"
	: >"$handed/triggers"
	record procd_open_service "$1"
}
procd_open_instance() { # [name]
	instances=$((instances + 1))
	instance=$handed/${1:-instance$instances}
	mkdir -p "$instance" && : >"$instance/params"
	record procd_open_instance "$@"
}
procd_set_param() { # key, values...
	local key=$1
	record procd_set_param "$@"
	shift
	printf '%s' "$key" >>"$instance/params"
	printf ' [%s]' "$@" >>"$instance/params"
	echo >>"$instance/params"
	case $key in
	command) printf '%s\n' "$@" >"$instance/command" ;;
	env) printf '%s\n' "$@" >>"$instance/env" ;;
	file) printf '%s\n' "$@" >>"$instance/files" ;;
	esac
}
procd_append_param() { procd_set_param "$@"; }
procd_close_instance() {
	record procd_close_instance
	[ -f "$instance/files" ] || return 0
	while IFS= read -r f; do
		echo "content of $f: $(md5sum <"$f" 2>/dev/null | cut -d' ' -f1)" >>"$instance/params"
	done <"$instance/files"
}
procd_add_reload_trigger() { # config...
	local c
	record procd_add_reload_trigger "$@"
	for c in "$@"; do echo "config.change $c /etc/init.d/$service reload" >>"$handed/triggers"; done
}
procd_add_reload_interface_trigger() { # interface
	record procd_add_reload_interface_trigger "$@"
	echo "interface.* $1 /etc/init.d/$service reload" >>"$handed/triggers"
}

# The handed service replaces what procd had of it: "set".
procd_close_service() {
	local dir=$procd_dir/$service old new
	service_triggers
	mkdir -p "$dir"
	for old in "$dir"/*/; do
		[ -d "$old" ] || continue
		old=${old%/}
		[ -d "$handed/${old##*/}" ] || { standin_stop "$old" && record "procd: $service/${old##*/} stop"; }
	done
	for new in "$handed"/*/; do
		[ -d "$new" ] || continue
		new=${new%/} old=$dir/${new##*/}
		if [ -d "$old" ] && cmp -s "$old/params" "$new/params"; then
			record "procd: $service/${new##*/} keep"
			continue
		fi
		if [ -d "$old" ]; then
			standin_stop "$old"
			record "procd: $service/${new##*/} restart"
		else
			record "procd: $service/${new##*/} start"
		fi
		mv "$new" "$old" && standin_start "$old"
	done
	mv "$handed/triggers" "$dir/triggers"
	rm -rf "$handed"
}
procd_kill() { # service [instance]
	local dir=$procd_dir/$1 old
	record procd_kill "$@"
	for old in "$dir"/${2:-*}/; do
		[ -d "$old" ] || continue
		old=${old%/}
		standin_stop "$old" && record "procd: $1/${old##*/} stop"
	done
	[ -n "${2:-}" ] || rm -rf "$dir"
}
standin_start() { # instance directory
	local dir=$1 word
	set --
	while IFS= read -r word; do set -- "$@" "$word"; done <"$dir/command"
	(
		if [ -f "$dir/env" ]; then
			while IFS= read -r word; do export "${word?}"; done <"$dir/env"
		fi
		exec "$@"
	) </dev/null >>"$procd_dir/$service.${dir##*/}.log" 2>&1 &
	echo $! >"$dir/pid"
}
# Stops it and waits, bounded, until it is gone (or a zombie its new
# parent has yet to reap).
standin_stop() { # instance directory
	local pid i=0
	pid=$(cat "$1/pid")
	kill "$pid" 2>/dev/null
	while kill -0 "$pid" 2>/dev/null && [ "$(cut -d' ' -f3 "/proc/$pid/stat" 2>/dev/null)" != Z ] &&
		[ $i -lt 100 ]; do
		sleep 0.05
		i=$((i + 1))
	done
	rm -rf "$1"
}

# functions.sh's: config_load NAME sets CONFIG_<section>_<option> as it
# does (a list's values joined by spaces, and each as _ITEM<n>, _LENGTH).
config_load() {
	local file="$IPKG_INSTROOT/etc/config/$1"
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

# network.sh's, once the script has sourced it ($IPKG_INSTROOT's
# lib/functions/network.sh sets network_sh).
network_addresses() { # var, interface, family
	local _found
	[ -n "${network_sh:-}" ] || { record "network.sh not sourced"; return 1; }
	_found=$(awk -v f="$3" '$1 == f { printf "%s%s", sep, $2; sep = " " }' "$STANDIN_DIR/ifstatus/$2" 2>/dev/null)
	eval "$1=\$_found"
	[ -n "$_found" ]
}
network_get_ipaddrs() { network_addresses "$1" "$2" ipv4; }
network_get_ipaddrs6() { network_addresses "$1" "$2" ipv6; }

if [ "$1" = --event ]; then
	record "event $2 $3"
	for t in "$procd_dir"/*/triggers; do
		[ -f "$t" ] || continue
		while read -r type value script action; do
			# shellcheck disable=SC2254 # (a pattern on purpose) the trigger's type
			case $2 in $type) ;; *) continue ;; esac
			[ "$value" = "$3" ] && sh "$standins" "$IPKG_INSTROOT$script" "$action" </dev/null
		done <"$t"
	done
	exit 0
fi

# rc.common's: the defaults, the script, and start, stop, reload and
# restart as rc.common defines them for procd.
initscript=$1 action=$2
shift 2
name=$(basename "$initscript")
start_service() { return 0; }
stop_service() { return 0; }
service_triggers() { return 0; }
. "$initscript"
[ -r "$STANDIN_DIR/paths.$name" ] && . "$STANDIN_DIR/paths.$name"
rc_procd() {
	local status=0
	procd_open_service "$name" "$initscript"
	"$@" || status=$?
	record "$1 $status"
	procd_close_service
}
start() {
	rc_procd start_service "$@"
	if type service_started >/dev/null 2>&1; then service_started "$@"; fi
}
stop() {
	stop_service "$@"
	procd_kill "$name" "$@"
	if type service_stopped >/dev/null 2>&1; then service_stopped "$@"; fi
}
reload() {
	if type reload_service >/dev/null 2>&1; then reload_service "$@"; else start "$@"; fi
}
restart() {
	stop "$@"
	start "$@"
}
enable() {
	mkdir -p "$IPKG_INSTROOT/etc/rc.d" && ln -sf "../init.d/$name" "$IPKG_INSTROOT/etc/rc.d/S$START$name"
}
record "$name $action"
"$action" "$@"
