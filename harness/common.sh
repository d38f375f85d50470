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
