/* dblib_client.h - what the fetch benchmarks' FreeTDS db-lib clients share
 * (dblib_fetch.c: the first query of a fresh process; dblib_repeat.c: one
 * query many times on one connection): the error and message handlers, the
 * login to the benchmark server, and one query read with every column bound
 * to its natural C type with a null indicator (what an application that
 * reads the values pays).
 */
#ifndef JVO_BENCH_DBLIB_CLIENT_H
#define JVO_BENCH_DBLIB_CLIENT_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sybfront.h>
#include <sybdb.h>

#define MAXCOLS 64
#define VALSIZE 512 /* one bound value: room for VARYBIN and the UTF-8 of NVARCHAR(50) */

static inline int on_error(DBPROCESS *dbproc, int severity, int dberr, int oserr, char *dberrstr, char *oserrstr)
{
	(void)dbproc; (void)severity; (void)oserr; (void)oserrstr;
	fprintf(stderr, "db-lib error %d: %s\n", dberr, dberrstr);
	return INT_CANCEL;
}

static inline int on_message(DBPROCESS *dbproc, DBINT msgno, int msgstate, int severity, char *msgtext, char *srvname,
		      char *procname, int line)
{
	(void)dbproc; (void)msgstate; (void)srvname; (void)procname; (void)line;
	if (severity > 10)
		fprintf(stderr, "server message %d: %s\n", (int)msgno, msgtext);
	return 0;
}

static inline int bind_type(int coltype, DBINT *varlen)
{
	*varlen = 0;
	switch (coltype) {
	case SYBINT1: return TINYBIND;
	case SYBINT2: return SMALLBIND;
	case SYBINT4: return INTBIND;
	case SYBINT8: return BIGINTBIND;
	case SYBFLT8: return FLT8BIND;
	case SYBREAL: return REALBIND;
	case SYBBIT: return BITBIND;
	case SYBDECIMAL: case SYBNUMERIC: return SRCDECIMALBIND;
	case SYBMSDATETIME2: return DATETIME2BIND;
	case SYBDATETIME: return DATETIMEBIND;
	case SYBBINARY: case SYBVARBINARY: case SYBIMAGE: return VARYBINBIND;
	default: *varlen = VALSIZE; return NTBSTRINGBIND;
	}
}

static inline double clock_seconds(clockid_t clock)
{
	struct timespec ts;
	clock_gettime(clock, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static inline int compare(const void *a, const void *b)
{
	const double x = *(const double *)a, y = *(const double *)b;
	return x < y ? -1 : x > y;
}

/* query: one run of sql, every row read; -1 on a failure, else the rows. */
static inline long query(DBPROCESS *db, const char *sql)
{
	static char values[MAXCOLS][VALSIZE] __attribute__((aligned(16)));
	static DBINT nulls[MAXCOLS];
	long rows = 0;
	RETCODE rc;
	if (dbcmd(db, sql) == FAIL || dbsqlexec(db) == FAIL)
		return -1;
	while ((rc = dbresults(db)) == SUCCEED) {
		int ncols = dbnumcols(db);
		for (int c = 1; c <= ncols && c <= MAXCOLS; c++) {
			DBINT varlen;
			int type = bind_type(dbcoltype(db, c), &varlen);
			if (dbbind(db, c, type, varlen, (BYTE *)values[c - 1]) == FAIL ||
			    dbnullbind(db, c, &nulls[c - 1]) == FAIL)
				return -1;
		}
		while ((rc = dbnextrow(db)) != NO_MORE_ROWS) {
			if (rc == FAIL)
				return -1;
			if (rc == REG_ROW)
				rows++;
		}
	}
	return rc == FAIL ? -1 : rows;
}

/* open_connection: db-lib set up and a login to 127.0.0.1:port as sa (the
 * password x, which the benchmark server takes as any other, or the
 * environment's DBLIB_PASSWORD: the test server's); NULL on a failure. */
static inline DBPROCESS *open_connection(const char *port, int packet, const char *app)
{
	char server[64];
	snprintf(server, sizeof server, "127.0.0.1:%s", port);
	if (dbinit() == FAIL)
		return NULL;
	dberrhandle(on_error);
	dbmsghandle(on_message);
	LOGINREC *login = dblogin();
	DBSETLUSER(login, "sa");
	const char *password = getenv("DBLIB_PASSWORD");
	DBSETLPWD(login, password != NULL ? password : "x");
	DBSETLAPP(login, app);
	DBSETLVERSION(login, DBVERSION_74);
	DBSETLPACKET(login, packet);
	return dbopen(login, server);
}

#endif
