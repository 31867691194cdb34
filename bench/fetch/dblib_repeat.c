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
#include "dblib_client.h"

int main(int argc, char **argv)
{
	if (argc != 5 || atoi(argv[4]) < 1) {
		fprintf(stderr, "usage: %s PORT SQL PACKET_SIZE QUERIES\n", argv[0]);
		return 2;
	}
	const char *sql = argv[2];
	const int packet = atoi(argv[3]), queries = atoi(argv[4]);
	DBPROCESS *db = open_connection(argv[1], packet, "dblib_repeat");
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
