// SPDX-License-Identifier: ISC
// Preloaded into the dynamic build: the receive the program calls first
// opens a file before it receives, as code that had taken over the
// process might. The sandbox must end the run there, by SIGSYS.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>

extern "C" ssize_t recvmsg(int fd, struct msghdr *msg, int flags)
{
	open("/etc/hostname", O_RDONLY);
	using real_t = ssize_t (*)(int, struct msghdr *, int);
	static real_t real = (real_t)dlsym(RTLD_NEXT, "recvmsg");
	return real(fd, msg, flags);
}
