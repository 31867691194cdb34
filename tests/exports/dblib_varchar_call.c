/* dblib_varchar_call - FreeTDS db-lib calls a procedure with one varchar
 * parameter, the judge of how a varchar parameter reaches the server, and
 * reads what was stored:
 *
 *   dblib_varchar_call PORT TDSVERSION call PROCEDURE TEXT
 *   dblib_varchar_call PORT TDSVERSION query SQL
 *
 * logs in to 127.0.0.1:PORT as sa (TDSVERSION 7.1 or 7.4), the client's text
 * in UTF-8; "call" calls PROCEDURE with @v varchar := TEXT by RPC, "query"
 * runs SQL and prints the first column of each row on a line of its own
 * (NULL for a null). The exit status is 0 when it all succeeded; messages go
 * to stderr.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sybfront.h>
#include <sybdb.h>

static int failed;

static int on_error(DBPROCESS *dbproc, int severity, int dberr, int oserr, char *dberrstr, char *oserrstr)
{
	(void)dbproc; (void)severity; (void)oserr; (void)oserrstr;
	fprintf(stderr, "db-lib error %d: %s\n", dberr, dberrstr);
	failed = 1;
	return INT_CANCEL;
}

static int on_message(DBPROCESS *dbproc, DBINT msgno, int msgstate, int severity, char *msgtext, char *srvname,
		      char *procname, int line)
{
	(void)dbproc; (void)msgstate; (void)srvname; (void)procname; (void)line;
	if (severity > 10) {
		fprintf(stderr, "server message %d: %s\n", (int)msgno, msgtext);
		failed = 1;
	}
	return 0;
}

int main(int argc, char **argv)
{
	const int call = argc == 6 && strcmp(argv[3], "call") == 0;
	if (!call && !(argc == 5 && strcmp(argv[3], "query") == 0)) {
		fprintf(stderr, "usage: dblib_varchar_call PORT TDSVERSION call PROCEDURE TEXT\n"
				"       dblib_varchar_call PORT TDSVERSION query SQL\n");
		return 2;
	}
	char server[64];
	snprintf(server, sizeof server, "127.0.0.1:%s", argv[1]);
	if (dbinit() == FAIL)
		return 1;
	dberrhandle(on_error);
	dbmsghandle(on_message);
	LOGINREC *login = dblogin();
	DBSETLUSER(login, "sa");
	DBSETLPWD(login, "Loopback#1");
	DBSETLAPP(login, "dblib_varchar_call");
	DBSETLCHARSET(login, "UTF-8");
	DBSETLVERSION(login, strcmp(argv[2], "7.1") == 0 ? DBVERSION_71 : DBVERSION_74);
	DBPROCESS *db = dbopen(login, server);
	dbloginfree(login);
	/* Every way out ends the library (dbexit closes the connection and
	   frees what it holds), so that a leak checker reports nothing. */
	RETCODE rc = FAIL;
	if (db == NULL)
		goto done;
	if (call) {
		const char *text = argv[5];
		if (dbrpcinit(db, argv[4], 0) == FAIL ||
		    dbrpcparam(db, "@v", 0, SYBVARCHAR, -1, (DBINT)strlen(text), (BYTE *)text) == FAIL ||
		    dbrpcsend(db) == FAIL || dbsqlok(db) == FAIL)
			goto done;
	} else if (dbcmd(db, argv[4]) == FAIL || dbsqlexec(db) == FAIL) {
		goto done;
	}
	static char value[4096];
	DBINT null = 0;
	while ((rc = dbresults(db)) == SUCCEED) {
		if (dbnumcols(db) > 0 && (dbbind(db, 1, NTBSTRINGBIND, (DBINT)sizeof value, (BYTE *)value) == FAIL ||
					  dbnullbind(db, 1, &null) == FAIL)) {
			rc = FAIL;
			goto done;
		}
		while (dbnextrow(db) == REG_ROW)
			printf("%s\n", null == -1 ? "NULL" : value);
	}
done:
	dbexit();
	return rc == FAIL || failed ? 1 : 0;
}
