/* dblib_fetch.c - the fetch benchmarks' FreeTDS db-lib client for one query
 * in a fresh process (the peer of fetch_dbx_bench's one-run mode).
 *
 * usage: dblib_fetch [-b] PORT [SQL] [PACKET_SIZE]
 *        (SQL default "select * from blast", PACKET_SIZE default 4096)
 *
 * -b binds every column to its natural C type with a null indicator (what an
 * application that reads the values pays; the usual comparison); without it
 * each value is taken where db-lib holds it (dbdata/dbdatlen) and its first
 * byte read, which suits long values (VARCHAR(MAX) of 100 KB) that no bound
 * buffer holds. Connect and login are outside the timer; the query is timed
 * from dbcmd() to the end of its dbresults()/dbnextrow() loop. Prints
 * "rows N seconds S".
 */
#include "dblib_client.h"

/* query_in_place: one run of sql, every value of every row looked at where
 * db-lib holds it; -1 on a failure, else the rows. */
static long query_in_place(DBPROCESS *db, const char *sql, unsigned long *check)
{
	long rows = 0;
	RETCODE rc;
	if (dbcmd(db, sql) == FAIL || dbsqlexec(db) == FAIL)
		return -1;
	while ((rc = dbresults(db)) == SUCCEED) {
		const int ncols = dbnumcols(db);
		while ((rc = dbnextrow(db)) != NO_MORE_ROWS) {
			if (rc == FAIL)
				return -1;
			if (rc != REG_ROW)
				continue;
			rows++;
			for (int c = 1; c <= ncols; c++) {
				const BYTE *data = dbdata(db, c);
				const DBINT length = dbdatlen(db, c);
				*check += (unsigned long)length + (data != NULL && length > 0 ? data[0] : 0);
			}
		}
	}
	return rc == FAIL ? -1 : rows;
}

int main(int argc, char **argv)
{
	int bind = 0, first = 1;
	if (argc > 1 && strcmp(argv[1], "-b") == 0) {
		bind = 1;
		first = 2;
	}
	if (argc - first < 1 || argc - first > 3) {
		fprintf(stderr, "usage: %s [-b] PORT [SQL] [PACKET_SIZE]\n", argv[0]);
		return 2;
	}
	const char *sql = argc - first >= 2 ? argv[first + 1] : "select * from blast";
	const int packet = argc - first >= 3 ? atoi(argv[first + 2]) : 4096;
	DBPROCESS *db = open_connection(argv[first], packet, "dblib_fetch");
	if (!db)
		return 1;
	unsigned long check = 0;
	const double t0 = clock_seconds(CLOCK_MONOTONIC);
	const long rows = bind ? query(db, sql) : query_in_place(db, sql, &check);
	const double seconds = clock_seconds(CLOCK_MONOTONIC) - t0;
	if (rows < 0) {
		fprintf(stderr, "the query failed\n");
		return 1;
	}
	printf("rows %ld seconds %.6f\n", rows, seconds);
	if (check == 1) /* keeps the reads; never true for a real result */
		fputs("", stderr);
	dbclose(db);
	dbexit();
	return 0;
}
