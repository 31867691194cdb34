/* dblib_calls.c - the peer of repeat_cost: the same repeated work on one
 * FreeTDS db-lib connection, counted by callgrind beside it
 * (run_repeat_cost.sh). Each mode runs its work N times after one untimed
 * run:
 *   insert N: INSERT INTO #rc (id, name) VALUES (@P1, @P2) as
 *     sp_executesql's, with an int and a 20-byte VARCHAR (db-lib sends
 *     parameters only with a procedure call: this is its prepared INSERT).
 *   varchar N KIND BYTES: the same with a VARCHAR of BYTES bytes of UTF-8
 *     (ascii: 'a's, eacute: U+00E9, omega: U+03C9), declared varchar(BYTES).
 *   proc N: rc_proc called by its name with one int input and an int and a
 *     text output, the outputs read (dbretdata).
 *   batch N K: one batch of K statements SELECT i AS v; every result read.
 *   memory N: the heap in use (mallinfo2) that db-lib's set-up, the connect
 *     and one query added: "connection B" (db-lib has no command object: one connection runs one
 *     statement at a time).
 *
 * usage: dblib_calls PORT insert|proc|memory N
 *        dblib_calls PORT varchar N ascii|eacute|omega BYTES
 *        dblib_calls PORT batch N K
 */
#include <malloc.h>

#include "dblib_client.h"

static int drain(DBPROCESS *db)
{
	RETCODE rc;
	while ((rc = dbresults(db)) == SUCCEED)
		while ((rc = dbnextrow(db)) != NO_MORE_ROWS)
			if (rc == FAIL)
				return -1;
	return rc == FAIL ? -1 : 0;
}

static int insert(DBPROCESS *db, long n, const char *value)
{
	const char *stmt = "INSERT INTO #rc (id, name) VALUES (@P1, @P2)";
	char decl[64];
	const size_t len = strlen(value);
	snprintf(decl, sizeof decl, "@P1 int, @P2 varchar(%zu)", len > 0 ? len : 1);
	if (query(db, "CREATE TABLE #rc (id int, name varchar(8000))") < 0)
		return 1;
	for (long i = 0; i <= n; i++) {
		DBINT id = (DBINT)i;
		if (dbrpcinit(db, "sp_executesql", 0) == FAIL ||
		    dbrpcparam(db, "@stmt", 0, SYBNTEXT, -1, (DBINT)strlen(stmt), (BYTE *)stmt) == FAIL ||
		    dbrpcparam(db, "@params", 0, SYBNTEXT, -1, (DBINT)strlen(decl), (BYTE *)decl) == FAIL ||
		    dbrpcparam(db, "@P1", 0, SYBINT4, -1, -1, (BYTE *)&id) == FAIL ||
		    dbrpcparam(db, "@P2", 0, SYBVARCHAR, -1, (DBINT)len, (BYTE *)value) == FAIL ||
		    dbrpcsend(db) == FAIL || dbsqlok(db) == FAIL || drain(db) < 0)
			return 1;
	}
	return 0;
}

static int proc(DBPROCESS *db, long n)
{
	for (long i = 0; i <= n; i++) {
		DBINT a = (DBINT)i, b = 0;
		char c[41] = "";
		if (dbrpcinit(db, "rc_proc", 0) == FAIL || dbrpcparam(db, "@a", 0, SYBINT4, -1, -1, (BYTE *)&a) == FAIL ||
		    dbrpcparam(db, "@b", DBRPCRETURN, SYBINT4, -1, -1, (BYTE *)&b) == FAIL ||
		    dbrpcparam(db, "@c", DBRPCRETURN, SYBVARCHAR, 40, 0, (BYTE *)c) == FAIL || dbrpcsend(db) == FAIL ||
		    dbsqlok(db) == FAIL || drain(db) < 0 || dbnumrets(db) != 2)
			return 1;
		memcpy(&b, dbretdata(db, 1), sizeof b);
		if (b != a + 1)
			return 1;
	}
	return 0;
}

static int batch(DBPROCESS *db, long n, long k)
{
	char *sql = malloc((size_t)k * 32 + 1);
	if (sql == NULL)
		return 1;
	size_t s = 0;
	sql[0] = '\0';
	for (long i = 0; i < k; i++)
		s += (size_t)sprintf(sql + s, "SELECT %ld AS v; ", i);
	for (long round = 0; round <= n; round++)
		if (query(db, sql) != k)
			return 1;
	free(sql);
	return 0;
}

int main(int argc, char **argv)
{
	const char *what = argc >= 3 ? argv[2] : "";
	const int ok = (argc == 4 && (!strcmp(what, "insert") || !strcmp(what, "proc") || !strcmp(what, "memory"))) ||
		       (argc == 6 && !strcmp(what, "varchar")) || (argc == 5 && !strcmp(what, "batch"));
	if (!ok) {
		fprintf(stderr, "usage: %s PORT insert|proc|memory N\n       %s PORT varchar N ascii|eacute|omega BYTES\n"
				"       %s PORT batch N K\n", argv[0], argv[0], argv[0]);
		return 2;
	}
	const long n = atol(argv[3]);
	const size_t before = mallinfo2().uordblks;
	DBPROCESS *db = open_connection(argv[1], 4096, "dblib_calls");
	if (!db || query(db, "SELECT 1") < 0)
		return 1;
	int status = 0;
	if (!strcmp(what, "insert")) {
		status = insert(db, n, "twenty bytes of text");
	} else if (!strcmp(what, "varchar")) {
		const char *one = !strcmp(argv[4], "eacute") ? "\xC3\xA9" : !strcmp(argv[4], "omega") ? "\xCF\x89" : "a";
		const long bytes = atol(argv[5]);
		const size_t w = strlen(one);
		char *value = malloc((size_t)bytes + 1);
		if (value == NULL)
			return 1;
		size_t s = 0;
		while ((long)(s + w) <= bytes) {
			memcpy(value + s, one, w);
			s += w;
		}
		value[s] = '\0';
		status = insert(db, n, value);
		free(value);
	} else if (!strcmp(what, "proc")) {
		status = proc(db, n);
	} else if (!strcmp(what, "batch")) {
		status = batch(db, n, atol(argv[4]));
	} else {
		printf("connection %zu\n", mallinfo2().uordblks - before);
	}
	if (status != 0)
		fprintf(stderr, "%s failed\n", what);
	dbclose(db);
	dbexit();
	return status;
}
