# SPDX-License-Identifier: ISC
# Sourced first by the shell tests and benchmarks (and scripts/serve): stop
# at the first failure, work from the top of the tree, and have the shared
# helpers at hand: packages, launchers, clients.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
. harness/packages.sh
. harness/launchers.sh
. harness/clients.sh
. harness/busybox.sh

# For the test scripts: exits with ctest's skip status, saying why.
skip() {
	echo "SKIP: $*"
	exit 77
}

# For the test scripts that talk over this machine's loopback: skips where
# it is down (a builder's network namespace without lo up).
need_loopback() {
	ip -o link show lo 2>/dev/null | grep -q '[<,]UP[,>]' || skip "loopback is down here"
}
