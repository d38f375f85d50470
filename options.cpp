// SPDX-License-Identifier: ISC
// The command line: what it asks for, and what is said of a wrong one. A
// launcher's mistake is said where someone reads it (standard error, where
// that is no socket, and the logger), and never to a client.
#include "responder.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

// The name every line on standard error starts with, as the C library's
// messages would have it were they let through, but without the path the
// launcher ran the program by.
constexpr char NAME[] = "sntp-responder: ";

// Writes text as one line on descriptor fd, after prefix.
static void write_line(int fd, const char *prefix, const char *text)
{
	char line[320];
	int len = snprintf(line, sizeof line, "%s%s\n", prefix, text);
	if (len > 0) {
		size_t n = (size_t)len < sizeof line ? (size_t)len : sizeof line - 1;
		ssize_t ignored = write(fd, line, n);
		(void)ignored;
	}
}

// Something wrong with how the program was started: said to the logger at
// priority and, where standard error is not a socket (a terminal, a
// pipe), there too, after the program's name. A value in it is the
// launcher's text: the line is kept printable ASCII.
static void say_wrong(int priority, const char *format, va_list ap)
{
	char text[256];
	int len = vsnprintf(text, sizeof text, format, ap);
	if (len < 0)
		return;
	for (char *p = text; *p; p++)
		if ((unsigned char)*p < 0x20 || (unsigned char)*p >= 0x7F)
			*p = '?';
	log_message(priority, "%s", text);
	if (!net_is_socket(2))
		write_line(2, NAME, text);
}

void complain(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	say_wrong(LOG_ERR, format, ap);
	va_end(ap);
}

// An option the program does not know: a warning, and the run goes on.
static void __attribute__((format(printf, 1, 2))) warn(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	say_wrong(LOG_WARNING, format, ap);
	va_end(ap);
}

// Says text on descriptor fd (standard output or error) where a person
// reads it; where fd is a socket (the service socket, under a
// super-server), nothing but replies may go there: to the logger instead.
static void tell(int fd, int priority, const char *text)
{
	if (net_is_socket(fd))
		log_message(priority, "%s", text);
	else
		write_line(fd, "", text);
}

// -t's and -r's values: digits with an optional decimal fraction, above 0
// and at most max. Parsed by hand: strtod would link locale code into the
// program.
static bool parse_decimal(const char *text, double max, double &value)
{
	double v = 0;
	int digits = 0;
	const char *p = text;
	for (; *p >= '0' && *p <= '9'; p++, digits++) {
		v = v * 10 + (*p - '0');
		if (v > max)
			return false;
	}
	if (*p == '.') {
		double scale = 0.1;
		for (p++; *p >= '0' && *p <= '9'; p++, digits++, scale *= 0.1)
			v += (*p - '0') * scale;
	}
	if (*p != '\0' || digits == 0 || !(v > 0) || v > max)
		return false;
	value = v;
	return true;
}

// A launcher configured wrongly: says so to the logger and on standard error
// (the journal under systemd) and exits 2. The waiting datagram is read
// first, or a wait-mode super-server would start the program again for it
// at once, thousands of times a second. value is the option's bad value,
// null where it has none, or for option 0 -r without -t.
[[noreturn]] static void config_error(int option, const char *value)
{
	static const char seconds[] = "seconds, above 0 and at most";
	static const char rate[] = "replies a second, at least";
	net_drop(0);
	if (option == 'K')
#ifdef SNTP_NTS
		complain("no value for -K: want the NTS key file");
#else
		complain("-K needs NTS, which this build of sntp-responder lacks: build it with "
		         "cmake -DSNTP_NTS=ON");
#endif
	else if (option == 't' && value)
		complain("bad value \"%.40s\" for -t: want %s %d", value, seconds, (int)LINGER_MAX);
	else if (option == 't')
		complain("no value for -t: want %s %d", seconds, (int)LINGER_MAX);
	else if (option == 'r' && value)
		complain("bad value \"%.40s\" for -r: want %s %.6f and at most %d", value, rate,
		         RATE_MIN, (int)RATE_MAX);
	else if (option == 'r')
		complain("no value for -r: want %s %.6f and at most %d", rate, RATE_MIN,
		         (int)RATE_MAX);
	else
		complain("-r needs -t: a run that answers one request has no rate to keep");
	_exit(2);
}

// The letters, each with a value where a colon follows it.
constexpr char OPTIONS[] = "dhK:kr:st:V";
#ifdef SNTP_NTS
constexpr char USAGE[] = "usage: sntp-responder [-dhksV] [-K key] [-t seconds [-r rate]]";
#else
constexpr char USAGE[] = "usage: sntp-responder [-dhksV] [-t seconds [-r rate]]";
#endif

[[noreturn]] static void help()
{
	tell(1, LOG_INFO, USAGE);
	_exit(0);
}

[[noreturn]] static void version()
{
	tell(1, LOG_INFO, "sntp-responder " SNTP_VERSION);
	_exit(0);
}

// Whether word is a long option ("--help"), or the "--" that ends the
// options: never an option's value.
static bool is_long(const char *word)
{
	return word[0] == '-' && word[1] == '-';
}

// Read here rather than by getopt, whose messages and long options differ
// between C libraries: options end at the first operand (or "--"); a
// letter's value is the rest of its word or the next word; --help and
// --version are the only long options, and any other word of two dashes is
// one unknown option. An unknown option is said (a warning) and otherwise
// ignored, as are operands: a launcher's extra words must not cost the
// service. -h and -V say what they say and exit, descriptor 0 untouched.
struct options parse_options(int argc, char **argv)
{
	struct options opt = {};
	for (int i = 1; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
		const char *word = argv[i];
		if (strcmp(word, "--") == 0)
			break;
		if (is_long(word)) {
			if (strcmp(word, "--help") == 0)
				help();
			if (strcmp(word, "--version") == 0)
				version();
			warn("unknown option %.40s, ignored; %s", word, USAGE);
			continue;
		}
		for (const char *p = word + 1; *p; p++) {
			const char *known = *p == ':' ? nullptr : strchr(OPTIONS, *p);
			if (!known) {
				warn("unknown option -%c, ignored; %s", *p > 0x20 && *p < 0x7F ? *p : '?',
				     USAGE);
				continue;
			}
			if (known[1] != ':') {
				if (*p == 'h')
					help();
				if (*p == 'V')
					version();
				opt.debug |= *p == 'd';
				opt.kernel_stamp |= *p == 'k';
				opt.clock_state |= *p == 's';
				continue;
			}
			const char *value = p[1] ? p + 1 : nullptr;
			if (!value && i + 1 < argc && !is_long(argv[i + 1]))
				value = argv[++i];
			if (!value)
				config_error(*p, nullptr);
			if (*p == 't' && !parse_decimal(value, LINGER_MAX, opt.linger))
				config_error(*p, value);
			if (*p == 'r' && (!parse_decimal(value, RATE_MAX, opt.rate) || opt.rate < RATE_MIN))
				config_error(*p, value);
			if (*p == 'K')
#ifdef SNTP_NTS
				opt.key_file = value;
#else
				config_error(*p, value);
#endif
			break;
		}
	}
	opt.lingering = opt.linger > 0;
	if (opt.rate > 0 && !opt.lingering)
		config_error(0, nullptr);
	return opt;
}
