// SPDX-License-Identifier: ISC
// sandbox_dump FLAGS [LOG_FD]: prints the system-call filter that a run with
// the options FLAGS (letters of d, k, s and t; "-" for none) and the
// logger's socket LOG_FD (default -1, none) installs, one instruction a
// line: "code jt jf k" in hex. Built as the program is, against its C
// library, so that the call numbers are the ones the program uses.
#include "sandbox.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
	if (argc < 2) {
		fputs("usage: sandbox_dump FLAGS [LOG_FD]\n", stderr);
		return 2;
	}
	struct options opt = {};
	opt.debug = strchr(argv[1], 'd') != nullptr;
	opt.kernel_stamp = strchr(argv[1], 'k') != nullptr;
	opt.clock_state = strchr(argv[1], 's') != nullptr;
	opt.linger = strchr(argv[1], 't') ? 1.0 : 0.0;
	opt.lingering = opt.linger > 0;
	int log_fd = argc > 2 ? atoi(argv[2]) : -1;
	const struct sandbox_insn *p;
	int n = sandbox_program(opt, log_fd, &p);
	for (int i = 0; i < n; i++)
		printf("%x %x %x %x\n", (unsigned)p[i].code, (unsigned)p[i].jt, (unsigned)p[i].jf,
		       (unsigned)p[i].k);
	return n > 0 ? 0 : 1;
}
