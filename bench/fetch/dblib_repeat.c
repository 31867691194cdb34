/* dblib_repeat.c - the peer of fetch_dbx_bench's repeat mode: one query run
 * many times on one FreeTDS db-lib connection, every column bound to its
 * natural C type with a null indicator (what an application that reads the
 * values pays), every row read.
 *
 * usage: dblib_repeat PORT SQL PACKET_SIZE QUERIES
 *
 * Connect and login are outside the timer; one untimed query warms the
 * connection up, then each of QUERIES queries is timed from dbcmd() to the
 * end of its dbresults()/dbnextrow() loop. Prints
 * "queries N rows R median S min S cpu C": the rows of one query, the median
 * and the least wall time of one query, and the median CPU time of the
 * process over one query.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <sybfront.h>
#include <sybdb.h>

#define MAXCOLS 64
#define VALSIZE 512 /* one bound value: room for VARYBIN and the UTF-8 of NVARCHAR(50) */

static int on_error(DBPROCESS *dbproc, int severity, int dberr, int oserr, char *dberrstr, char *oserrstr)
{
	(void)dbproc; (void)severity; (void)oserr; (void)oserrstr;
	fprintf(stderr, "db-lib error %d: %s\n", dberr, dberrstr);
	return INT_CANCEL;
}

static int on_message(DBPROCESS *dbproc, DBINT msgno, int msgstate, int severity, char *msgtext, char *srvname,
		      char *procname, int line)
{
	(void)dbproc; (void)msgstate; (void)srvname; (void)procname; (void)line;
	if (severity > 10)
		fprintf(stderr, "server message %d: %s\n", (int)msgno, msgtext);
	return 0;
}

static int bind_type(int coltype, DBINT *varlen)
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

static double clock_seconds(clockid_t clock)
{
	struct timespec ts;
	clock_gettime(clock, &ts);
	return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int compare(const void *a, const void *b)
{
	const double x = *(const double *)a, y = *(const double *)b;
	return x < y ? -1 : x > y;
}

/* query: one run of sql, every row read; -1 on a failure, else the rows. */
static long query(DBPROCESS *db, const char *sql)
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

int main(int argc, char **argv)
{
	if (argc != 5 || atoi(argv[4]) < 1) {
		fprintf(stderr, "usage: %s PORT SQL PACKET_SIZE QUERIES\n", argv[0]);
		return 2;
	}
	const char *sql = argv[2];
	const int packet = atoi(argv[3]), queries = atoi(argv[4]);
	char server[64];
	snprintf(server, sizeof server, "127.0.0.1:%s", argv[1]);
	if (dbinit() == FAIL)
		return 1;
	dberrhandle(on_error);
	dbmsghandle(on_message);
	LOGINREC *login = dblogin();
	DBSETLUSER(login, "sa");
	DBSETLPWD(login, "x");
	DBSETLAPP(login, "dblib_repeat");
	DBSETLVERSION(login, DBVERSION_74);
	DBSETLPACKET(login, packet);
	DBPROCESS *db = dbopen(login, server);
	if (!db)
		return 1;
	double *seconds = calloc((size_t)queries, sizeof *seconds);
	double *cpu = calloc((size_t)queries, sizeof *cpu);
	const long rows = query(db, sql);
	if (seconds == NULL || cpu == NULL || rows < 0)
		return 1;
	for (int i = 0; i < queries; i++) {
		const double t0 = clock_seconds(CLOCK_MONOTONIC), c0 = clock_seconds(CLOCK_PROCESS_CPUTIME_ID);
		if (query(db, sql) != rows) {
			fprintf(stderr, "query %d failed or gave another count of rows\n", i + 1);
			return 1;
		}
		seconds[i] = clock_seconds(CLOCK_MONOTONIC) - t0;
		cpu[i] = clock_seconds(CLOCK_PROCESS_CPUTIME_ID) - c0;
	}
	qsort(seconds, (size_t)queries, sizeof *seconds, compare);
	qsort(cpu, (size_t)queries, sizeof *cpu, compare);
	printf("queries %d rows %ld median %.9f min %.9f cpu %.9f\n", queries, rows, seconds[queries / 2], seconds[0],
	       cpu[queries / 2]);
	free(seconds);
	free(cpu);
	dbclose(db);
	dbexit();
	return 0;
}
