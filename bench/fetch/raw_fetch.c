/* raw_fetch.c - the fetch benchmarks' floor: a client that reads a result's
 * bytes off the socket and decodes nothing but the packet headers and the
 * final DONE token's row count (what no client that looks at the values can
 * beat on the same server).
 *
 * usage: raw_fetch PORT [SQL] [PACKET_SIZE]
 *        (SQL default "select * from blast", PACKET_SIZE default 4096)
 *
 * It speaks just enough TDS 7.4 for the benchmark server, which takes any
 * login: PRELOGIN (no encryption), a LOGIN7 with empty names, then the SQL
 * batch. Connect and login are outside the timer; the query is timed from
 * sending the batch to the last packet of the answer. Prints
 * "rows N seconds S" (N from the final DONE token).
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
	kPacketSqlBatch = 0x01,   /* MS-TDS 2.2.3.1.1 packet types */
	kPacketLogin7 = 0x10,
	kPacketPrelogin = 0x12,
	kStatusEom = 0x01,        /* end of message */
	kHeaderSize = 8,
	kTokenDone = 0xFD,
	kDoneSize = 13,           /* token, status 2, command 2, row count 8 */
	kBuffer = 1 << 16,
};

static double now_seconds(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int send_all(int fd, const uint8_t *data, size_t n)
{
	while (n > 0) {
		const ssize_t k = send(fd, data, n, MSG_NOSIGNAL);
		if (k <= 0)
			return -1;
		data += k;
		n -= (size_t)k;
	}
	return 0;
}

static int recv_all(int fd, uint8_t *data, size_t n)
{
	while (n > 0) {
		const ssize_t k = recv(fd, data, n, 0);
		if (k <= 0)
			return -1;
		data += k;
		n -= (size_t)k;
	}
	return 0;
}

/* send_message: the payload as one packet (every message here is small). */
static int send_message(int fd, uint8_t type, const uint8_t *payload, size_t n)
{
	uint8_t packet[kBuffer];
	if (n + kHeaderSize > sizeof packet)
		return -1;
	packet[0] = type;
	packet[1] = kStatusEom;
	packet[2] = (uint8_t)((n + kHeaderSize) >> 8);
	packet[3] = (uint8_t)(n + kHeaderSize);
	memset(packet + 4, 0, 4);
	memcpy(packet + kHeaderSize, payload, n);
	return send_all(fd, packet, n + kHeaderSize);
}

/* read_message: every packet of one answer, the payload dropped but for its
 * last kDoneSize bytes (tail); the payload's size, -1 on a failure. */
static long long read_message(int fd, uint8_t tail[kDoneSize])
{
	static uint8_t buffer[kBuffer];
	uint8_t header[kHeaderSize];
	long long total = 0;
	for (;;) {
		if (recv_all(fd, header, kHeaderSize) != 0)
			return -1;
		const size_t length = (size_t)header[2] << 8 | header[3];
		if (length < kHeaderSize)
			return -1;
		const size_t payload = length - kHeaderSize;
		if (recv_all(fd, buffer, payload) != 0)
			return -1;
		/* the tail: the last kDoneSize bytes of the message so far */
		if (payload >= kDoneSize) {
			memcpy(tail, buffer + payload - kDoneSize, kDoneSize);
		} else {
			memmove(tail, tail + payload, kDoneSize - payload);
			memcpy(tail + kDoneSize - payload, buffer, payload);
		}
		total += (long long)payload;
		if (header[1] & kStatusEom)
			return total;
	}
}

static void put_u16le(uint8_t *p, unsigned v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
static void put_u32le(uint8_t *p, uint32_t v) { for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i)); }

int main(int argc, char **argv)
{
	if (argc < 2 || argc > 4) {
		fprintf(stderr, "usage: %s PORT [SQL] [PACKET_SIZE]\n", argv[0]);
		return 2;
	}
	const char *sql = argc >= 3 ? argv[2] : "select * from blast";
	const uint32_t packet = argc >= 4 ? (uint32_t)atoi(argv[3]) : 4096;
	const int fd = socket(AF_INET, SOCK_STREAM, 0);
	struct sockaddr_in a = {0};
	a.sin_family = AF_INET;
	a.sin_port = htons((uint16_t)atoi(argv[1]));
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (fd < 0 || connect(fd, (struct sockaddr *)&a, sizeof a) != 0) {
		perror("connect");
		return 1;
	}
	int one = 1;
	setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
	uint8_t tail[kDoneSize] = {0};

	/* PRELOGIN: VERSION (6 bytes) and ENCRYPTION = NOT_SUP, then the terminator. */
	const uint8_t prelogin[] = {0x00, 0, 11, 0, 6, 0x01, 0, 17, 0, 1, 0xFF,
				    0x10, 0, 0, 0, 0, 0,  /* version 16.0.0.0, sub-build 0 */
				    0x02};                /* ENCRYPT_NOT_SUP */
	if (send_message(fd, kPacketPrelogin, prelogin, sizeof prelogin) != 0 || read_message(fd, tail) < 0) {
		fprintf(stderr, "prelogin failed\n");
		return 1;
	}

	/* LOGIN7: the fixed part (94 bytes) with every name empty. */
	uint8_t login[94] = {0};
	put_u32le(login + 0, sizeof login);
	put_u32le(login + 4, 0x74000004); /* TDS 7.4 */
	put_u32le(login + 8, packet);
	put_u32le(login + 20, (uint32_t)getpid());
	login[24] = 0xE0; /* OptionFlags1: USE_DB_ON, INIT_DB_FATAL, SET_LANG_ON */
	login[25] = 0x03; /* OptionFlags2: INIT_LANG_FATAL, ODBC */
	for (int field = 0; field < 9; field++)   /* ibHostName .. ibDatabase: offset 94, length 0 */
		put_u16le(login + 36 + 4 * field, sizeof login);
	for (int field = 0; field < 3; field++)   /* ibSSPI, ibAtchDBFile, ibChangePassword */
		put_u16le(login + 78 + 4 * field, sizeof login);
	if (send_message(fd, kPacketLogin7, login, sizeof login) != 0 || read_message(fd, tail) < 0) {
		fprintf(stderr, "login failed\n");
		return 1;
	}

	/* SQL batch: ALL_HEADERS (a transaction descriptor header) and the text in UTF-16LE. */
	const size_t n = strlen(sql);
	uint8_t *batch = malloc(22 + 2 * n);
	if (batch == NULL)
		return 1;
	memset(batch, 0, 22);
	put_u32le(batch, 22);
	put_u32le(batch + 4, 18);
	put_u16le(batch + 8, 2);  /* transaction descriptor */
	put_u32le(batch + 18, 1); /* outstanding request count */
	for (size_t i = 0; i < n; i++)
		put_u16le(batch + 22 + 2 * i, (unsigned char)sql[i]);
	const double t0 = now_seconds();
	if (send_message(fd, kPacketSqlBatch, batch, 22 + 2 * n) != 0 || read_message(fd, tail) < 0) {
		fprintf(stderr, "the query failed\n");
		return 1;
	}
	const double seconds = now_seconds() - t0;
	free(batch);
	if (tail[0] != kTokenDone) {
		fprintf(stderr, "the answer does not end with a DONE token\n");
		return 1;
	}
	unsigned long long rows = 0;
	for (int i = 0; i < 8; i++)
		rows |= (unsigned long long)tail[5 + i] << (8 * i);
	printf("rows %llu seconds %.6f\n", rows, seconds);
	close(fd);
	return 0;
}
