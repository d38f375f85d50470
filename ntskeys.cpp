// SPDX-License-Identifier: ISC
// The NTS master keys: one file holding a key of a chain and the period
// each key serves; the key of every later period derived from it with
// HKDF-SHA256, so that the responder and the key-exchange program agree
// on the current key from the clock alone, and a lingering run goes on
// across a rotation without reading the file again.
#include "nts.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <nettle/hkdf.h>
#include <nettle/hmac.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr char MAGIC[] = "nts-keys-v1";
constexpr char CHAIN_INFO[] = "sntp-responder NTS master key chain";

static void mac_update(void *ctx, size_t n, const uint8_t *p)
{
	hmac_sha256_update((struct hmac_sha256_ctx *)ctx, n, p);
}

static void mac_digest(void *ctx, size_t n, uint8_t *out)
{
	hmac_sha256_digest((struct hmac_sha256_ctx *)ctx, n, out);
}

void nts_chain_next(const unsigned char *key, unsigned char *next)
{
	struct hmac_sha256_ctx ctx;
	unsigned char prk[SHA256_DIGEST_SIZE];
	hmac_sha256_set_key(&ctx, 0, (const uint8_t *)"");
	hkdf_extract(&ctx, mac_update, mac_digest, SHA256_DIGEST_SIZE, NTS_KEY_SIZE, key, prk);
	hmac_sha256_set_key(&ctx, sizeof prk, prk);
	hkdf_expand(&ctx, mac_update, mac_digest, SHA256_DIGEST_SIZE, sizeof CHAIN_INFO - 1,
	            (const uint8_t *)CHAIN_INFO, NTS_KEY_SIZE, next);
	memset(prk, 0, sizeof prk);
	memset(&ctx, 0, sizeof ctx);
}

uint32_t nts_period_of(const struct nts_keys &k, uint64_t unix_seconds)
{
	return (uint32_t)(unix_seconds / k.period);
}

bool nts_master_for(const struct nts_keys &k, uint32_t id, struct nts_master &m)
{
	if (id < k.index || id - k.index > NTS_CHAIN_MAX)
		return false;
	m.id = id;
	memcpy(m.key, k.key, NTS_KEY_SIZE);
	for (uint32_t i = k.index; i < id; i++)
		nts_chain_next(m.key, m.key);
	return true;
}

// ---- The file ----

static int hex_digit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// A decimal number at *p, up to max; *p moves past it.
static bool number(const char **p, uint64_t max, uint64_t &v)
{
	v = 0;
	const char *s = *p;
	for (; **p >= '0' && **p <= '9'; (*p)++) {
		v = v * 10 + (uint64_t)(**p - '0');
		if (v > max)
			return false;
	}
	return *p != s;
}

static bool parse_line(const char *p, struct nts_keys &k)
{
	uint64_t period, index;
	if (strncmp(p, MAGIC, sizeof MAGIC - 1) != 0 || p[sizeof MAGIC - 1] != ' ')
		return false;
	p += sizeof MAGIC;
	if (!number(&p, NTS_PERIOD_MAX, period) || period < NTS_PERIOD_MIN || *p++ != ' ' ||
	    !number(&p, UINT32_MAX, index) || *p++ != ' ')
		return false;
	for (size_t i = 0; i < NTS_KEY_SIZE; i++) {
		int hi = hex_digit(p[2 * i]), lo = hi < 0 ? -1 : hex_digit(p[2 * i + 1]);
		if (lo < 0)
			return false;
		k.key[i] = (unsigned char)(hi << 4 | lo);
	}
	p += 2 * NTS_KEY_SIZE;
	if (*p != '\n' && *p != '\0')
		return false;
	k.period = (uint32_t)period;
	k.index = (uint32_t)index;
	return true;
}

enum nts_load nts_keys_read(const char *path, struct nts_keys &k)
{
	char text[512];
	int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
	if (fd < 0)
		return NTS_UNREADABLE;
	size_t len = 0;
	for (ssize_t got; len < sizeof text - 1 &&
	                  (got = read(fd, text + len, sizeof text - 1 - len)) > 0;)
		len += (size_t)got;
	int e = errno;
	close(fd);
	text[len] = '\0';
	// Comment lines first, then the key's line.
	const char *p = text;
	while (*p == '#') {
		const char *end = strchr(p, '\n');
		if (!end)
			break;
		p = end + 1;
	}
	bool ok = parse_line(p, k);
	memset(text, 0, sizeof text);
	errno = e;
	return ok ? NTS_LOADED : NTS_MALFORMED;
}

size_t nts_keys_format(const struct nts_keys &k, char *text, size_t size)
{
	int n = snprintf(text, size,
	                 "# sntp-responder NTS master key: secret; see docs/nts.md\n%s %u %u ",
	                 MAGIC, (unsigned)k.period, (unsigned)k.index);
	size_t len = n > 0 ? (size_t)n : 0;
	for (size_t i = 0; i < NTS_KEY_SIZE && len + 3 < size; i++, len += 2)
		snprintf(text + len, 3, "%02x", k.key[i]);
	if (len + 1 < size)
		text[len++] = '\n';
	text[len < size ? len : size - 1] = '\0';
	return len;
}

bool nts_keys_write(const char *path, const struct nts_keys &k)
{
	char tmp[PATH_MAX], text[256];
	if (snprintf(tmp, sizeof tmp, "%s.new", path) >= (int)sizeof tmp)
		return false;
	size_t len = nts_keys_format(k, text, sizeof text);
	unlink(tmp);
	int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fd < 0)
		return false;
	// The new file belongs to whoever the old one did: the service's user.
	struct stat st;
	bool ok = true;
	if (stat(path, &st) == 0)
		ok = fchown(fd, st.st_uid, st.st_gid) == 0 || geteuid() != 0;
	ok = ok && fchmod(fd, 0600) == 0 && write(fd, text, len) == (ssize_t)len && fsync(fd) == 0;
	memset(text, 0, sizeof text);
	ok = close(fd) == 0 && ok;
	if (ok && rename(tmp, path) == 0)
		return true;
	unlink(tmp);
	return false;
}
