# SPDX-License-Identifier: ISC
# Runs an OpenRC script's function as openrc-run would, with stand-ins of
# the parts it uses: /etc/conf.d/NAME sourced first, RC_SVCNAME, the
# e-messages, depend's need/after/use printed, and default_start and
# default_stop as start-stop-daemon does them for command, command_args,
# command_background and pidfile.
#   sh openrc_standins.sh SCRIPT depend|start|stop
script=$1 action=$2
RC_SVCNAME=$(basename "$script" .openrc)
ebegin() { echo " * $*"; }
eend() { [ "${1:-0}" = 0 ] && echo " [ ok ]" || echo " [ !! ]"; return "${1:-0}"; }
einfo() { echo " * $*"; }
ewarn() { echo " * $*" >&2; }
eerror() { echo " * $*" >&2; }
need() { echo "need $*"; }
after() { echo "after $*"; }
use() { echo "use $*"; }
before() { echo "before $*"; }
default_start() {
	ebegin "Starting $RC_SVCNAME"
	[ "$command_background" = yes ] || { eerror "not a backgrounded command"; return 1; }
	mkdir -p "$(dirname "$pidfile")"
	# shellcheck disable=SC2086 # (split on purpose) command_args, word by word
	"$command" $command_args </dev/null >/dev/null 2>&1 &
	echo $! >"$pidfile"
	eend 0
}
default_stop() {
	ebegin "Stopping $RC_SVCNAME"
	kill "$(cat "$pidfile")" 2>/dev/null
	rm -f "$pidfile"
	eend 0
}
[ -r "/etc/conf.d/$RC_SVCNAME" ] && . "/etc/conf.d/$RC_SVCNAME"
. "$script"
"$action"
