// SPDX-License-Identifier: ISC
// Preloaded into the dynamic build: the kernel seems to have no way to give
// up privileges, so the run goes without its system-call filter and says
// so in the log, as under an emulator.
#include <errno.h>
#include <stdarg.h>
#include <sys/prctl.h>

extern "C" int prctl(int, ...)
{
	errno = EINVAL;
	return -1;
}
