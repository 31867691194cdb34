/* dblib_params.c - the peer of call_cost's params mode: one statement with N
 * int parameters run many times on one FreeTDS db-lib connection. db-lib
 * sends no parameters with a language statement; its way is a procedure
 * call, here sp_executesql with the statement, its declarations
 * ("@P1 int, ...") and the N values (dbrpcinit, dbrpcparam, dbrpcsend),
 * the statement's row read with its column bound. The statement and the
 * declarations go as NTEXT: sp_executesql takes national text only, and a
 * VARCHAR of more than 8,000 bytes leaves db-lib as TEXT.
 *
 * usage: dblib_params PORT N QUERIES
 *
 * The statement is call_cost's: SELECT 1 AS a WHERE 0 NOT IN (@P1, ...,
 * @PN), the values 1 to N. Prints "queries Q rows R": R rows over all the
 * queries (one each).
 */
#include "dblib_client.h"

int main(int argc, char **argv)
{
	const int n = argc == 4 ? atoi(argv[2]) : 0, queries = argc == 4 ? atoi(argv[3]) : 0;
	if (n < 1 || n > 2100 || queries < 1) {
		fprintf(stderr, "usage: %s PORT N(1..2100) QUERIES\n", argv[0]);
		return 2;
	}
	DBPROCESS *db = open_connection(argv[1], 4096, "dblib_params");
	if (!db)
		return 1;
	char *stmt = malloc((size_t)n * 16 + 64), *decl = malloc((size_t)n * 16 + 1);
	char(*names)[16] = malloc((size_t)n * sizeof *names);
	DBINT *values = malloc((size_t)n * sizeof *values);
	if (stmt == NULL || decl == NULL || names == NULL || values == NULL)
		return 1;
	size_t s = (size_t)sprintf(stmt, "SELECT 1 AS a WHERE 0 NOT IN ("), d = 0;
	for (int i = 0; i < n; i++) {
		snprintf(names[i], sizeof names[i], "@P%d", i + 1);
		s += (size_t)sprintf(stmt + s, "%s%s", i == 0 ? "" : ", ", names[i]);
		d += (size_t)sprintf(decl + d, "%s%s int", i == 0 ? "" : ", ", names[i]);
		values[i] = i + 1;
	}
	strcpy(stmt + s, ")");
	long rows = 0;
	for (int q = 0; q < queries; q++) {
		DBINT a = 0;
		RETCODE rc;
		if (dbrpcinit(db, "sp_executesql", 0) == FAIL ||
		    dbrpcparam(db, "@stmt", 0, SYBNTEXT, -1, (DBINT)strlen(stmt), (BYTE *)stmt) == FAIL ||
		    dbrpcparam(db, "@params", 0, SYBNTEXT, -1, (DBINT)strlen(decl), (BYTE *)decl) == FAIL)
			return 1;
		for (int i = 0; i < n; i++)
			if (dbrpcparam(db, names[i], 0, SYBINT4, -1, -1, (BYTE *)&values[i]) == FAIL)
				return 1;
		if (dbrpcsend(db) == FAIL || dbsqlok(db) == FAIL)
			return 1;
		while ((rc = dbresults(db)) == SUCCEED) {
			if (dbnumcols(db) > 0 && dbbind(db, 1, INTBIND, 0, (BYTE *)&a) == FAIL)
				return 1;
			while ((rc = dbnextrow(db)) != NO_MORE_ROWS) {
				if (rc == FAIL)
					return 1;
				if (rc == REG_ROW && a == 1)
					rows++;
			}
		}
		if (rc == FAIL)
			return 1;
	}
	printf("queries %d rows %ld\n", queries, rows);
	free(stmt);
	free(decl);
	free(names);
	free(values);
	dbclose(db);
	dbexit();
	return 0;
}
