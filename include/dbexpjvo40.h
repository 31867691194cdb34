/* dbexpjvo40.h: the C interface of the SQL Server driver library
 * libdbexpjvo40.so, shared by the library and every host that loads it.
 *
 * A host loads the library with dlopen, looks up DBXLoader_GetDriver and
 * reaches everything else through the driver handle it returns.
 *
 * Conventions (decided here, once):
 * - Text is zero-terminated UTF-16 (char16_t), never wchar_t. An 8-bit text
 *   passed in is UTF-8.
 * - Handles are opaque pointers. DBXHandle is any handle the library gave
 *   out (driver, connection, command, reader/row); DBXBase_Close takes each
 *   of them. A transaction handle is a DBXTransaction and is freed by a
 *   successful commit or rollback, never by DBXBase_Close; one that no
 *   commit or rollback could end (a link that died) is freed when its
 *   connection is closed, and is no handle after that.
 * - Threads: the handles of one connection (the connection, its commands,
 *   metadata objects, readers, rows and transactions) may be used from
 *   several threads; their calls run one at a time, in turn, so a call may
 *   wait for another thread's call on the same connection to end. Handles
 *   of different connections run in parallel. The driver handle and the
 *   loader may be used from any thread. A handle may be closed while other
 *   threads use it, or close it too: each of their calls runs whole before
 *   the close or after it, and after it a handle the close freed (the
 *   handle itself, or a reader of a closed command) gives 4; of several
 *   closes of one handle, one gives 0 and the others 4.
 * - Handles: a null handle, a handle of a kind the function does not take,
 *   and a handle whose object is gone (closed before, or freed with the
 *   command or connection it belonged to) give 4 and do nothing;
 *   DBXBase_Close on such a handle too. A transaction handle freed by its
 *   commit or rollback gives 4 as well. No handle value is given out twice
 *   while the library stays loaded: one kept after its object's end never
 *   reaches a later object. Unloading the library (dlclose) ends every
 *   handle and frees what the library made for itself; objects the host
 *   left open (a connection, command or reader not closed) are not freed,
 *   their memory stays with the process, but their links are closed, so
 *   the server ends their sessions: a host that closes every handle first
 *   leaves nothing behind. After a reload, values of the earlier load
 *   may be given out again, so a host keeps no handle across an unload. A
 *   reader closed with DBXBase_Close is gone (the command's next reader is
 *   a new handle). Closing a connection frees the commands and metadata
 *   commands the host left open on it, and their readers: their handles
 *   give 4 from then on.
 * - Exit: a host may end its process (exit, a return from main) while
 *   other threads of it are inside calls. The library's end comes first
 *   of its exit-time work: every call from then on gives 4 and touches
 *   nothing; a pending connect ends at once; the calls already inside are
 *   waited for (2 seconds at most) and run whole; a call still inside
 *   after that (one waiting for its server, or in a trace callback that
 *   does not return) is left what it uses: the library then frees,
 *   destroys (its static objects included), closes and joins nothing, and
 *   the process's end takes it all. An exit from
 *   the trace callback ends the process as well (the call that ran the
 *   callback never returns). A host's exit handler (atexit) registered
 *   before it loaded the library runs after the library's end: each call
 *   it makes of the library then gives 4, and touches nothing.
 * - A required pointer argument that is null gives 0xFFFF and writes
 *   nothing: every output pointer, and every input the function reads (SQL
 *   texts, names, records such as SetTimeStamp's, property arrays with a
 *   count above 0, values with a length above 0). Pointers that may be null
 *   say so at their function (the optional outputs of GetServerError,
 *   GetServerMessage and GetServerMessageServer, GetColumnMetadata's name,
 *   CreateCommand's type, SetParameterType's name, SetCallbackEvent's
 *   callback, the text builders and the outputs that are never written);
 *   GetVendorProperty without a buffer gives 5.
 * - Every DBX function returns a DBXStatus: a 32-bit signed integer holding
 *   one of the 16-bit codes below (0xFFFF arrives as 65535). No function
 *   lets a C++ exception out; a failure is a status, and its message is kept
 *   on the handle for DBXBase_GetErrorMessage.
 * - Property sets are a count (int32_t) and two arrays of that many text
 *   pointers, names and values; entry i of each belongs together.
 * - Buffer capacities count UTF-16 units including the terminator. The
 *   library never writes beyond a capacity; a capacity of zero or less
 *   writes nothing.
 * - An option value (DBXConnection_SetCallbackEvent's handle, isolation
 *   levels) is one machine word: intptr_t.
 * - Counts and lengths written to the host are 64-bit (int64_t).
 * - Records are packed; their sizes are checked below.
 * - A function, once published, keeps its name, arguments and records: a
 *   later version adds functions (found with dlsym, absent from an earlier
 *   library) and never changes one in place, so a host built against an
 *   earlier header calls what it was built for.
 * - fork: a child may use the library at once (its own driver, connections
 *   and queries), whatever the parent's threads were doing. Handles the
 *   child inherited are copies of the parent's: the link of an inherited
 *   connection belongs to the parent, so the child's calls on an inherited
 *   connection and on its commands, readers and transactions fail (0xFFFF,
 *   "The connection was opened by another process (before a fork)") before
 *   anything is read or written, and DBXBase_Close of such a handle gives 0
 *   and ends the handle, sending nothing: the parent's session goes on. The
 *   child keeps none of the parent's links open: their descriptors are
 *   closed in the child at the fork, and a descriptor number the child
 *   then reuses is never touched by the library. Driver handles go on
 *   working. The same holds in a child of _Fork() or of a raw fork system
 *   call (which run no fork handlers) from its first call of the library
 *   on; such a child of a parent with other threads may call only
 *   async-signal-safe functions, as for any library. Every descriptor the
 *   library opens is close-on-exec: a program the host starts (exec,
 *   posix_spawn, system, popen, vfork and exec) inherits none of them.
 *   A host may fork at any moment, whatever the order of its own fork
 *   handlers (pthread_atfork) and the library's: a call the forking thread
 *   makes from a prepare or parent handler that runs while the library's
 *   handler holds the library's locks (one the host registered before it
 *   loaded the library) fails at once (0xFFFF) and does nothing (a close
 *   closes nothing: the handle stays as it was); a call from such a child
 *   handler works as any call of the child, and a connection it makes is
 *   the child's.
 * - Signals: a signal the host catches, with or without SA_RESTART, on any
 *   thread and however often, fails no call: every wait of the library
 *   (connect, TLS, reads and writes, MARS) goes on for the time it has left.
 * - pthread_cancel: a thread cancelled inside a call ends there (the
 *   cancel's unwind passes through the library); an answer the server was
 *   still sending when the thread was cancelled waiting for it is cancelled
 *   with an attention on the way out (the statement stops on the server;
 *   the acknowledgement is not waited for), and the connection the call
 *   was on has failed for good: later calls on it fail, and closing it, or
 *   connecting it again, works. What the cancelled call leaves is what its
 *   failure would: its command is no longer executing (its next execute
 *   fails with the connection's failure, "The connection was closed by the
 *   client after an earlier failure: a thread of the host was cancelled
 *   inside a call", or, once the connection is connected again, runs); a
 *   reader whose rows or results the call read never reports their end
 *   (DBXReader_Next and its command's DBXCommand_GetNextReader fail with
 *   that message, never 10 or 100) until its command runs again; a Commit
 *   cancelled once it may have sent the commit leaves its outcome not known
 *   (the next Commit says so, as after a connection that failed during
 *   it), never "rolled back"; a Connect cancelled in its login leaves the
 *   connection not connected. The wait for the acknowledgement of a
 *   Command Timeout's attention (at most 5 s) is no cancellation point: a
 *   thread cancelled there ends at its next cancellation point after the
 *   call returns the time-out. A Connect cancelled while its TCP connect
 *   is pending leaves no thread or socket of the library behind. A call's
 *   wait for its connection's turn (calls on one connection take turns;
 *   another thread's call holds it) is a cancellation point: the thread
 *   ends there without the turn, nothing of its call was sent, and the
 *   connection goes on as it was (nothing of it fails). Deferred
 *   cancellation (the default) is what is served. DBXBase_Close is no
 *   cancellation point.
 * - What no library can make safe, this one included: a fork from a
 *   signal handler that interrupted a call of the library (fork is not
 *   async-signal-safe: the child may find a lock the interrupted call held
 *   for ever, as glibc's malloc does); dlclose while another thread is
 *   inside a call, or may still make one (the code it runs is unmapped);
 *   asynchronous cancellation (PTHREAD_CANCEL_ASYNCHRONOUS) of a thread
 *   inside a call (it may stop anywhere, a lock held or a record half
 *   changed).
 * - Resources: when the system refuses what a call needs (descriptors,
 *   memory, a thread under a small RLIMIT_AS or the process's thread
 *   limit), the call fails with a message that names what could not be
 *   made ("Cannot create TCP/IP socket", "Cannot start the thread that
 *   connects to host ...") and the system's reason.
 */
#ifndef DBEXPJVO40_H
#define DBEXPJVO40_H

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#if defined(DBXJVO_BUILDING_LIBRARY)
#define DBXJVO_API __attribute__((visibility("default")))
#else
#define DBXJVO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status codes ---- */
typedef int32_t DBXStatus;
#define DBX_SUCCESS 0
#define DBX_INVALID_HANDLE 4      /* the handle is not of a kind the function accepts */
#define DBX_NOT_SUPPORTED 5       /* no entry function, unknown property, unsupported kind */
#define DBX_OUT_OF_RANGE 8        /* ordinal out of range */
#define DBX_INVALID_OPTION 9      /* an option value that does not parse or apply */
#define DBX_END_OF_DATA 10
#define DBX_LOGIN_FAILED 12
#define DBX_BUFFER_TOO_SMALL 14
#define DBX_ISOLATION_NOT_SUPPORTED 15 /* an isolation level the connection cannot honour */
#define DBX_NO_MORE_RESULTS 100
#define DBX_FAILURE 0xFFFF        /* the message is kept on the handle */

/* ---- handles ---- */
typedef struct DBXObject_* DBXHandle;
typedef DBXHandle DBXDriver;
typedef DBXHandle DBXConnection;
/* A command handle is also its own parameter row and writable row (its
 * parameters) and, for the row functions, the row of its output
 * parameters. A reader handle is also its row. */
typedef DBXHandle DBXCommand;
typedef DBXHandle DBXParameterRow;
typedef DBXHandle DBXWritableRow;
typedef DBXHandle DBXReader;
typedef DBXHandle DBXRow;
/* A transaction handle points to the transaction's TTransactionDesc, which
 * the host may read (never write). */
typedef struct DBXTransaction_* DBXTransaction;
/* Builders of the framework (text builders for versions and loader errors).
 * The library never writes through them. */
typedef void* DBXTextBuilder;

/* ---- records ---- */
#pragma pack(push, 1)

/* TBcd (34 bytes): Precision (digits), sign bit 0x80 and scale (low 6 bits),
 * then 64 decimal digits as nibbles, the first in the high nibble. */
typedef struct TBcd {
  uint8_t Precision;
  uint8_t SignSpecialPlaces;
  uint8_t Fraction[32];
} TBcd;

/* TSQLTimeStamp (16 bytes). Fractions: the fraction of the second in
 * nanoseconds (0..999,999,999), both ways: datetime2 and datetimeoffset
 * values keep their 100-nanosecond steps, datetime values arrive as whole
 * milliseconds (x 1,000,000). */
typedef struct TSQLTimeStamp {
  uint16_t Year;
  uint16_t Month;
  uint16_t Day;
  uint16_t Hour;
  uint16_t Minute;
  uint16_t Second;
  uint32_t Fractions;
} TSQLTimeStamp;

/* TSQLTimeStampOffset (20 bytes): a local time stamp and its offset from
 * UTC. The offset in minutes is TimeZoneHour * 60 + TimeZoneMinute when
 * TimeZoneHour is above 0, else TimeZoneHour * 60 - TimeZoneMinute: with a
 * non-zero hour the minutes are a magnitude and the hour carries the sign;
 * with a zero hour a positive TimeZoneMinute is west of UTC. So +05:30 is
 * {5, 30}, -05:30 is {-5, 30}, +00:30 is {0, -30} and -00:30 is {0, 30};
 * the library writes offsets in this form and reads them by this rule. */
typedef struct TSQLTimeStampOffset {
  uint16_t Year;
  uint16_t Month;
  uint16_t Day;
  uint16_t Hour;
  uint16_t Minute;
  uint16_t Second;
  uint32_t Fractions;
  int16_t TimeZoneHour;
  int16_t TimeZoneMinute;
} TSQLTimeStampOffset;

/* Framework type codes (reader column types, parameter types). */
#define DBX_TYPE_UNKNOWN 0
#define DBX_TYPE_ANSISTRING 1
#define DBX_TYPE_DATE 2         /* int32_t: days, 0001-01-01 is day 1, 9999-12-31 day 3652059 */
#define DBX_TYPE_BLOB 3
#define DBX_TYPE_BOOLEAN 4
#define DBX_TYPE_INT16 5
#define DBX_TYPE_INT32 6
#define DBX_TYPE_DOUBLE 7       /* subtype 21: money */
#define DBX_TYPE_BCD 8          /* TBcd */
#define DBX_TYPE_BYTES 9
#define DBX_TYPE_TIME 10        /* int32_t: milliseconds since midnight, 0 to 86399999 */
/* DBX_TYPE_DATETIME: a double of milliseconds counted from the start of day
 * 0 in DBX_TYPE_DATE's day numbers: day * 86400000 + milliseconds of the
 * day (0001-01-01 00:00 is 86400000.0). */
#define DBX_TYPE_DATETIME 11
#define DBX_TYPE_UINT16 12
#define DBX_TYPE_UINT32 13
#define DBX_TYPE_VARBYTES 15
#define DBX_TYPE_CURSOR 17
#define DBX_TYPE_INT64 18
#define DBX_TYPE_ADT 20
#define DBX_TYPE_ARRAY 21
#define DBX_TYPE_REF 22
#define DBX_TYPE_TABLE 23
#define DBX_TYPE_TIMESTAMP 24   /* TSQLTimeStamp */
#define DBX_TYPE_FMTBCD 25      /* TBcd */
#define DBX_TYPE_WIDESTRING 26
#define DBX_TYPE_SINGLE 27
#define DBX_TYPE_INT8 28
#define DBX_TYPE_UINT8 29
#define DBX_TYPE_VARIANT 35
#define DBX_TYPE_TIMESTAMPOFFSET 36 /* TSQLTimeStampOffset */
/* Subtypes. */
#define DBX_SUBTYPE_MONEY 21
#define DBX_SUBTYPE_MEMO 22
#define DBX_SUBTYPE_BINARY 23
#define DBX_SUBTYPE_FIXED 31
#define DBX_SUBTYPE_WIDEMEMO 32
/* Parameter directions. */
#define DBX_PARAM_UNKNOWN 0
#define DBX_PARAM_IN 1
#define DBX_PARAM_OUT 2
#define DBX_PARAM_INOUT 3
#define DBX_PARAM_RETURN 4
/* Column flags of DBXReader_GetColumnMetadata. */
#define DBX_COLUMN_NULLABLE 1
#define DBX_COLUMN_READONLY 2
#define DBX_COLUMN_SEARCHABLE 4
#define DBX_COLUMN_AUTOINCREMENT 8
/* The server gave the column no name (SELECT 1): the name is one the driver
 * made up to keep the names of a result distinct ("_0", "_1", ...). */
#define DBX_COLUMN_UNNAMED 16
/* The longest column name with its terminator (UTF-16 units). */
#define DBX_MAX_NAME_UNITS 257

/* Isolation levels of the framework (TTransactionDesc.IsolationLevel). */
#define xilREADCOMMITTED 0
#define xilREPEATABLEREAD 1
#define xilDIRTYREAD 2
#define xilCUSTOM 3
#define xilSNAPSHOT 4

/* TTransactionDesc (25 bytes), the record a transaction handle carries. */
typedef struct TTransactionDesc {
  uint64_t TransactionID;   /* 1, 2, 3, ... across the process */
  uint64_t GlobalID;        /* always 0 */
  uint8_t IsolationLevel;   /* xil... */
  uint64_t CustomIsolation; /* 1 when the level asked for was above 4 */
} TTransactionDesc;

#pragma pack(pop)

#if defined(__cplusplus)
static_assert(sizeof(TBcd) == 34, "TBcd is 34 bytes");
static_assert(sizeof(TSQLTimeStamp) == 16, "TSQLTimeStamp is 16 bytes");
static_assert(sizeof(TSQLTimeStampOffset) == 20, "TSQLTimeStampOffset is 20 bytes");
static_assert(sizeof(TTransactionDesc) == 25, "TTransactionDesc is 25 bytes");
#else
_Static_assert(sizeof(TBcd) == 34, "TBcd is 34 bytes");
_Static_assert(sizeof(TSQLTimeStamp) == 16, "TSQLTimeStamp is 16 bytes");
_Static_assert(sizeof(TSQLTimeStampOffset) == 20, "TSQLTimeStampOffset is 20 bytes");
_Static_assert(sizeof(TTransactionDesc) == 25, "TTransactionDesc is 25 bytes");
#endif

/* The framework's trace callback: called with the handle given to
 * DBXConnection_SetCallbackEvent, the trace category (a bit of the trace
 * flags) and the text. Its result is ignored. It runs inside the call that
 * traced (on its thread, the connection's turn held). A call it makes on
 * that connection - the connection itself (Connect, Disconnect,
 * BeginTransaction, Commit, Rollback, CreateCommand, GetMetaData, options
 * and the rest), any of its commands, readers, rows and metadata objects -
 * is refused: it gives 0xFFFF, keeps "The call was refused: a call on this
 * connection is running on this thread ..." on its handle, sends nothing
 * and changes nothing, so the running call gives its whole result (a
 * DBXBase_Close is refused alike, with its own message, and frees nothing:
 * the handle closes after the call). On the handle whose call runs the
 * callback it keeps nothing, not even its message: what the host reads
 * there after that call (its message, DBXBase_GetServerError and the
 * other server fields) is that call's own result, a failure included.
 * Only the reads of what a handle keeps
 * still answer there: DBXBase_GetErrorMessageLength,
 * DBXBase_GetErrorMessage, DBXBase_GetServerError, DBXBase_GetServerMessage
 * and DBXBase_GetServerMessageServer. Calls on other connections work as
 * any, waiting for that connection's turn when another thread's call holds
 * it, except a call that would close a cycle: where the turn it waits for
 * is held by a call whose own trace callback waits, directly or through
 * other connections, for a connection whose call runs this callback (two
 * threads whose callbacks call each other's connection), the call does not
 * wait: it fails at once (0xFFFF) with "The call was refused: the
 * connection's turn is held by a call on another thread whose trace
 * callback waits ... for each other for ever ...", sends nothing and
 * changes nothing on that connection, whose call goes on (the reads of a
 * kept message on that connection's handles, from the same callback while
 * the cycle lasts, give this text; DBXBase_GetServerError gives 5). Calls
 * that close no cycle (callbacks of many threads that all call one shared
 * connection) wait for their turn as any. A call from the callback of a DBXBase_Close on the handle being
 * closed, on its reader, or on any handle of a connection being closed
 * gives 4, as after the close. The server's messages (PRINT,
 * informational RAISERROR, a login's "Changed database context ...") come
 * as category 128; a login, the first or one after the server ended the
 * session (the Reconnect option), is first traced as a category 16 line
 * ("Connect: user ..., server ..."), so a host tells its messages apart. */
typedef int32_t (*DBXTraceCallback)(void* callbackHandle, int64_t category, const char16_t* text);

/* ---- entry functions ----
 * getSQLDriverSQLServer, getSQLDriverSQLServerDirect,
 * getSQLDriverSQLServerCompact: the driver of one variant (one per process
 * and variant while referenced). vendorLib may be null; libraryName is not
 * read. Always 0. DBXLoader_GetDriver calls them; hosts need not. */
typedef uint16_t (*DBXEntryFunction)(const char16_t* vendorLib, const char16_t* libraryName, DBXDriver* driver);
DBXJVO_API uint16_t getSQLDriverSQLServer(const char16_t* vendorLib, const char16_t* libraryName, DBXDriver* driver);
DBXJVO_API uint16_t getSQLDriverSQLServerDirect(const char16_t* vendorLib, const char16_t* libraryName,
                                                DBXDriver* driver);
DBXJVO_API uint16_t getSQLDriverSQLServerCompact(const char16_t* vendorLib, const char16_t* libraryName,
                                                 DBXDriver* driver);

/* ---- loader ----
 * Properties read: "GetDriverFunc" (one of the three entry names above),
 * "VendorLib", "LibraryName", "DriverPackageLoader" (the framework version:
 * ...250.bpl gives 250; no such ending gives 110). Names are compared
 * without regard to ASCII case. 0, or 5 when the entry is not one of the
 * library's three. errorText is not written. */
DBXJVO_API DBXStatus DBXLoader_GetDriver(int32_t count, const char16_t* const* names, const char16_t* const* values,
                                         DBXTextBuilder errorText, DBXDriver* driver);

/* ---- driver ---- */
DBXJVO_API DBXStatus DBXDriver_CreateConnection(DBXDriver driver, DBXConnection* connection);
/* Writes nothing (version may be null); 0. */
DBXJVO_API DBXStatus DBXDriver_GetVersion(DBXDriver driver, DBXTextBuilder version, int32_t maxLength);

/* ---- connection ----
 * Connect: properties "User_Name", "Password", "Database" (server/database,
 * or the database alone when "HostName" is given) and the driver options
 * by name ("HostName", "Server Port", "Custom String", "TransIsolation",
 * ...). "HostName" is host[,port]; an IPv6 address there, bare or in
 * brackets ("::1,1433", "[::1],1433"), connects over IPv6 whatever
 * "IPVersion" says (IPBoth tries both). An option that does not apply fails the call (9, or 0xFFFF) with
 * its message: a value the option cannot take (a number that is none, a
 * TransIsolation level that is not one, a Custom String that does not
 * parse or names an unknown key), a monitor address other than the one the
 * process's SQL monitor already reports to ("TrelvinHost", "TrelvinPort":
 * a process reports to one monitor), a key of the Custom String that
 * protects the link ("Encrypt", "TrustServerCertificate") given as a
 * property of its own, and the options of the framework's shared table
 * that ask for protection this driver gives another way: "SSLMode" other
 * than disable, allow or prefer, and "SSLCACert", "SSLCert", "SSLKey",
 * "EncryptionKey", "NewEncryptionKey" with a value (the link is encrypted
 * with the Custom String's "Encrypt=True"; the server's certificate is
 * checked against the file SSL_CERT_FILE names unless
 * "TrustServerCertificate=True"). The shared table's other rows for other
 * database servers ("RoleName", "WaitOnLocks", "SSLCipherList", "Charset",
 * "LockTimeout", "BusyTimeout", ...) are taken and change nothing here, and
 * a name that no option has (the framework's own properties) is passed
 * over. A login the server refuses for the user or the password (its one
 * error 18456) gives 12; one it refuses for another reason first (4060, a
 * database it does not have, before its 18456) gives 0xFFFF, with both
 * messages (GetErrorMessage).
 * A boolean option reads True or 1 as true and False or 0 as false (any
 * case, blanks around ignored), the same words wherever it is set (an
 * option, a Custom String key); any other text, an empty one too, fails
 * the call (9) with a message naming the option.
 * The options this driver applies, with their values when not given:
 * "HostName", "Server Port" (1433), "Custom String" (empty),
 * "TransIsolation" (ReadCommitted), "Connection Timeout" (15 s),
 * "CommandTimeout" and "Command Timeout" (0: none), "IPVersion" (IPv4),
 * "OS Authentication" (a login of the server's own when a user name is
 * given), "FetchAll" (True: a result set is read whole before its first
 * row is given; False streams the rows, a reader then holding the link
 * while rows are to come), "Prepared" (False), "UseDescribeParams"
 * (False), "EnableBCD" (True: decimals as TBcd; False: as doubles, within
 * "BCDPrecision", 14 digits), "EnableLargeint" (False), "UseUnicode"
 * (True), "UseUnicodeMemo" (True), "LongStrings" (True), "Trim Char" and
 * "TrimFixedChar" (False), "TrimVarChar" (False), "UseQuoteChar" (False),
 * "ParamPrefix" (False), "NullForZeroVetraDate" (True: a zero date-time,
 * 1899-12-30 00:00, a TIME of midnight or a TIMESTAMP record of year 0,
 * given to a procedure's call goes as NULL), "Reconnect" (True, below),
 * "RequiredFields" (none, below), "ApplicationName" (empty),
 * "AttachDBFileName" (kept only), "TrelvinHost" and "TrelvinPort" (no
 * monitor). Custom String keys and their values when not given: "Encrypt"
 * (False), "TrustServerCertificate" (False), "TLS Min DH Bits" (2048),
 * "TLS Min RSA Bits" (2048), "TLS Offer 3DES" (False), "Packet Size"
 * (4096), "AutoTranslate" (True), "MultipleActiveResultSets" (False),
 * "UseDescribeParams" (False), "IPVersion" (IPv4), "Application Name",
 * "Workstation ID", "Language", "Failover Partner", "Network Library",
 * "AttachDBFileName", "Provider", "Max Database Size". dbxsql has defaults
 * of its own where its help says so (it streams rows: FetchAll False).
 * Time and size of the login: the login (PRELOGIN, the TLS handshake
 * inside it, LOGIN7 and its answer, the session's set-up; the Reconnect
 * option's login and that of a connection opened for a command beside a
 * reader alike) ends by "Connection Timeout" measured as wall time from
 * its start, however the server sends (silence, a drip, or bytes always
 * at hand): it then fails with "Login timeout expired". What the login
 * receives is bounded, on the wire with the 8-byte packet headers, far
 * above what a server sends: the PRELOGIN answer at 65,536 bytes ("Broken
 * PRELOGIN answer: the answer is too long ..."), the PRELOGIN messages
 * that carry the server's TLS handshake at 1,048,576 bytes together
 * (empty ones count their headers: "The server's TLS handshake came to
 * more than 1,048,576 bytes ..."), the answer to LOGIN7 at 1,048,576 bytes
 * ("The server's answer to the login came to more than 1048576 bytes
 * ..."); past a bound the login fails at once, having kept no more.
 * Some Custom String keys are accepted and kept but change nothing: the
 * login is sent without a language whatever "Language" ("Current
 * Language") says, so the session has the login's default language (the
 * second link of a command beside a reader, below, asks for the language
 * the session has then); it
 * names this machine's host name as the workstation whatever "Workstation
 * ID" ("WorkstationID", "WSID") says. "Network Library", "Failover
 * Partner" (no second server is tried) and "AttachDBFileName" (no file is
 * attached) are kept only too.
 * "Reconnect" (True by default) covers one case only: a server error of
 * severity 20 or more, after which the server ends the session, while no
 * transaction is open on it (none begun with BeginTransaction and not
 * ended, none the server reported open, BEGIN TRANSACTION sent as SQL
 * included). The connection then logs in again; the statement that failed
 * is not run again and gives 0xFFFF with the server's error followed by a
 * line that says the connection logged in again as a new session (the
 * login's database and settings, none of the old session's temporary
 * tables). Whichever call meets the error first reports it so: where that
 * is a close (of a command, or of a reader, whose kept results held the
 * error), which reports nothing, the connection's next statement or
 * BeginTransaction fails with the error and that line instead, running
 * nothing. The old session's readers and the results its commands had not
 * read end with it, as at a Disconnect: their Next and their command's
 * GetNextReader fail (0xFFFF) saying that the session of the reader ended
 * as the connection logged in again. A new login that does not complete
 * (every attempt fails; or the thread ends inside it: cancelled, or ended
 * by pthread_exit from its trace callback at the new login's lines) leaves
 * the connection failed for good: the statement fails with the server's
 * error (or its thread ends), and every later statement, execute or
 * BeginTransaction, from any thread, fails (0xFFFF) with "The connection
 * was closed by the client after an earlier failure: ..." (the rest
 * saying that the server ended the session and logging in again failed,
 * with the login's reason, or that a thread of the host was cancelled
 * inside a call while the connection logged in again) and logs in nowhere,
 * even once the server can be reached again, until the host connects again
 * (Connect, or Disconnect and then Connect or an execute, as after any
 * Disconnect): no call ever runs on a new session the host was not told
 * of. Below TDS 7.2 the server announces no transaction, so one
 * begun in SQL may be open unseen: such a connection never logs in again
 * after that error. With a transaction open it does not log in again: the statement
 * fails, what the session had open was rolled back by the server, and
 * later calls fail ("...The server ended the session after an error of
 * severity N..."). A link that breaks otherwise (a server restarted, an
 * answer cut short) is never logged in again: later calls fail until the
 * host disconnects and connects. The call that meets the break fails with
 * its reason; every call after it with "The connection was closed by the
 * client after an earlier failure: " and that reason. A write that finds
 * the link broken (a window update under MARS, sent while the server
 * closes the link after such an error) hides nothing the server sent
 * before: the error of severity 20 at the end of a reader's rest is still
 * read, before the next request, and ends the session as above.
 * "RequiredFields" decides the nullable flag of GetColumnMetadata:
 * "none" (the default, also empty) flags every column nullable, NOT NULL
 * ones too; "Required" flags exactly the columns the server describes as
 * nullable; "NonAutoInc" flags those and the identity columns (whose
 * values the server makes). Any other value gives 9.
 * The password is read from the properties during the call; the connection
 * keeps it only in memory that is wiped when it is replaced or freed, and
 * hands it out to no one (no option or property reads it back). */
DBXJVO_API DBXStatus DBXConnection_Connect(DBXConnection connection, int32_t count, const char16_t* const* names,
                                           const char16_t* const* values);
/* Disconnect: closes the link to the server; the connection keeps its
 * settings and credentials (a second Disconnect does nothing). A command of
 * the connection executed afterwards (made before or after the disconnect)
 * first logs in again with them, as Connect did, and then runs; when that
 * login fails, the execute returns its status and message. Nothing else
 * logs in again: BeginTransaction fails ("One of the connections in the
 * transaction is not active"). What belonged to the old session stays
 * with it: a command prepared on it is prepared again on the new one when
 * it next runs (as after the Reconnect option's login), a reader open on it
 * reads no more rows (see DBXReader_Next) and a command whose results were
 * not all read fails GetNextReader the same way, at every call until it
 * runs again ("The connection was closed by the client (Disconnect)";
 * never a count of the old session's rows nor 100),
 * and an error held for the next call is not reported on the new session. Connect on a connection whose
 * link has failed for good (or whose call was cancelled) logs in anew, as
 * after a Disconnect. */
DBXJVO_API DBXStatus DBXConnection_Disconnect(DBXConnection connection);
DBXJVO_API DBXStatus DBXConnection_SetCallbackEvent(DBXConnection connection, void* callbackHandle,
                                                    DBXTraceCallback callback);
/* Writes nothing (metaData may be null); 5. */
DBXJVO_API DBXStatus DBXConnection_GetMetaData(DBXConnection connection, DBXHandle* metaData);
/* BeginTransaction, Commit and Rollback each have one limit for the whole
 * call, "Connection Timeout", measured as wall time from the call's start
 * over everything the call waits for (the rest of another command's
 * answer, see below, the request and its answer), however the server
 * sends; past it the call fails with the time-out. The acknowledgement of
 * an earlier statement's cancel still due gets its grace (at most 5 s) even
 * past it. The answer to the call's request is bounded at 1,048,576 bytes
 * on the wire (a server's is an ENVCHANGE and a DONE): past it the call
 * fails with "The server's answer to a transaction request came to more
 * than 1048576 bytes ..." and the connection is closed after it.
 * isolationLevel: xil...; below 0 or above 4 is a custom level. The handle
 * is written before the transaction starts; it stays the caller's when the
 * status is not 0 (a rollback that returns 0 frees it, as does a commit or
 * rollback of a started transaction). A level the connection cannot honour
 * (a custom one) gives 15 and starts nothing. */
DBXJVO_API DBXStatus DBXConnection_BeginTransaction(DBXConnection connection, DBXTransaction* transaction,
                                                    intptr_t isolationLevel);
/* Commit and Rollback follow what the server reports about the transaction.
 * - Nesting is the server's: a BeginTransaction while another transaction
 *   of the connection is open nests in it (@@TRANCOUNT goes up by one).
 *   Committing the inner one only lowers the count: its work is saved when
 *   the outermost one commits. Committing a transaction while one begun
 *   after it is still open fails with 0xFFFF and sends nothing (its later
 *   rollback would take the committed work with it). A rollback of any of
 *   them rolls back every one: it gives 0, and the others' Commit then
 *   fails with 0xFFFF ("...rolled back with transaction N..."), their
 *   Rollback gives 0.
 * - The server may end a transaction on its own: an error that rolls it
 *   back (SET XACT_ABORT ON, a deadlock), a ROLLBACK or COMMIT statement
 *   sent as SQL, or an error of severity 20 or more, after which the server
 *   ends the session and rolls back what it had open. Nothing is sent for
 *   such a transaction then. Its Commit gives 0xFFFF with a text that says
 *   the work was rolled back and not committed, unless a COMMIT statement
 *   committed it (0). Its Rollback gives 0, unless a COMMIT statement
 *   committed it (0xFFFF: nothing was rolled back). Either call ends the
 *   transaction for the connection; until then BeginTransaction and every
 *   statement of the connection fail with 0xFFFF and a text naming the
 *   transaction, since they would run outside the transaction the host
 *   believes open.
 * - A link that fails while a commit is on its way leaves the outcome
 *   unknown (the server may have committed): that Commit fails with the
 *   link's text, and the next Commit or Rollback of the transaction fails
 *   with 0xFFFF saying that the outcome is not known and ends it. A link
 *   that failed otherwise, with a transaction open, fails both calls with
 *   its text until the connection logs in again (Disconnect, then Connect
 *   or a command): the transaction then counts as rolled back with the old
 *   session.
 * - Commit of a transaction that was never begun (its BeginTransaction
 *   failed) or has ended fails with 0xFFFF and commits nothing; Rollback of
 *   one gives 0 and frees the handle.
 * - Below TDS 7.2 the server announces no transaction (neither the host's
 *   nor one begun in SQL): a Commit asks the server for @@TRANCOUNT after
 *   its COMMIT and, when a transaction is still open (a BEGIN TRANSACTION
 *   in SQL around the host's), fails with 0xFFFF saying so, as above; the
 *   host then commits again or rolls back. Nor is a COMMIT or ROLLBACK
 *   sent as SQL seen: when the session ends (severity 20) with the host's
 *   transaction open, its Commit fails with 0xFFFF saying that the outcome
 *   is not known, and its Rollback gives 0; a Commit or Rollback that finds
 *   no transaction left on the server fails with 0xFFFF saying that the
 *   outcome is not known, and ends the transaction.
 * - The rest of an answer a command keeps (its reader closed or left open
 *   with more results to come, an Execute that failed before them) is read
 *   for what it says about the session (a transaction begun or ended, the
 *   database, an error that ended the session) before any other request
 *   leaves on the connection, and that holds for the request and for these
 *   calls; its rows stay the command's to read. */
/* Commit and Rollback without MARS ("MultipleActiveResultSets=True" in the
 * Custom String, on a server that offers it) share the connection's one
 * link with the commands: while a reader still has rows to come (FetchAll
 * False, not read to its end nor closed), they fail (0xFFFF) with
 * "Connection is busy with results for another command" and the
 * transaction stays open; read the reader to its end or close it first.
 * In a transaction, a command executed while another command's reader has
 * rows to come fails with "Cannot create new connection because in manual
 * or distributed transaction mode". Outside one a second link (a login
 * of its own) is opened for it only where that login is the same session
 * for everything the command can see, that is where all of these hold:
 * - the reader is that of one SELECT: its command text is one SELECT
 *   statement, a ';' at its end at most, with no word of another statement
 *   in it (INSERT, UPDATE, DELETE, MERGE, EXEC, BEGIN, COMMIT, ROLLBACK,
 *   SAVE, SET, USE, DECLARE, CREATE, DROP, ALTER, IF, WHILE, INTO,
 *   WAITFOR, PRINT, RAISERROR, TRANSACTION and the like), the text read as
 *   the server reads it ("0x" and the hexadecimal digits after it are one
 *   binary constant, so "SELECT 0xUSE db" holds a USE; a text with a
 *   character the server may read otherwise, such as a control character
 *   other than tab, CR and LF or a CR alone ending a "--" comment, is no
 *   one SELECT, and runs all the same): its rest (its rows and its end)
 *   cannot change the session;
 * - the server speaks TDS 7.2 or later (below it the server announces no
 *   transaction, so none is known to be closed) and no transaction begun
 *   in SQL is open;
 * - the session holds nothing a new login lacks: nothing sent on it (by
 *   the host, or by the library in its name) may have left a SET option (a
 *   SET statement other than SET @variable and SET LANGUAGE; an UPDATE's
 *   SET clause is none), a #temporary object, a cursor or an opened key,
 *   nor called a procedure (a procedure command, EXEC or EXECUTE anywhere
 *   in a text, a batch that begins with a procedure's name), nor begun a
 *   transaction at another isolation level than the connection's. The
 *   database chosen with USE and the language chosen with SET LANGUAGE are
 *   carried: the second link logs in to the session's current database, in
 *   its current language;
 * - the command's own text changes nothing of the session and reads
 *   nothing that is the session's own: no USE, SET (but an UPDATE's clause
 *   or a variable's), BEGIN, COMMIT, ROLLBACK, SAVE, TRANSACTION, CLOSE,
 *   REVERT, RAISERROR ... WITH LOG, EXEC, CURSOR or #temporary name, and no
 *   @@ variable but those a new login has alike (@@VERSION, @@SERVERNAME,
 *   @@SERVICENAME, @@LANGUAGE, @@LANGID, @@DATEFIRST, @@OPTIONS,
 *   @@TEXTSIZE, @@LOCK_TIMEOUT, @@MAX_PRECISION, @@MAX_CONNECTIONS, @@DBTS,
 *   @@TRANCOUNT), nor CONTEXT_INFO, SESSION_CONTEXT, SESSIONPROPERTY,
 *   SCOPE_IDENTITY, XACT_STATE or CURRENT_TRANSACTION_ID (so @@SPID and
 *   @@IDENTITY read the session's own); a procedure command never runs
 *   there.
 * Anywhere else (beside any other answer: more statements, a procedure, a
 * transaction begun, USE, SET after the current result; at TDS 7.1; in a
 * session that holds what a new login lacks; for a statement that changes
 * or reads the session) the rest of that answer is received first, its
 * rows kept for its reader, and the command runs on the same session,
 * after what that rest did there; where more than 1 MiB (1,048,576 bytes) of it would
 * have to be kept unread before it ends, the command fails (0xFFFF) with
 * "Connection is busy with results for another command", sent nowhere,
 * and the reader reads its rows on. Such a second link serves one execution: it is
 * closed when the execution ends (its result read to the end or closed),
 * a prepared command's too, which is prepared again on the connection's
 * own link when it next runs, or at Disconnect (its reader then reads
 * nothing more); nothing runs on one inside a transaction, and an error
 * that ends its session ends that link only (it never logs in again).
 * Where the reader has none of its rows to come (it was closed, or read to
 * the end of its result, or the Execute failed) the
 * rest of the answer still arriving is received first in the same way,
 * inside a transaction or not, for the commands and these calls alike: what
 * it does to the session (a transaction, the database, SET options) holds
 * for what runs next, on the same session. What is kept of a rest for its
 * command to read (the rows of the result its reader is inside, and the
 * results its command may still move to with GetNextReader, after a reader
 * read to its end or closed) is bounded everywhere by the same 1 MiB
 * (1,048,576 bytes) of the answer kept unread, however long its values:
 * past it the statement, BeginTransaction, Commit or Rollback fails
 * (0xFFFF) with "Connection is busy with results for another command" (a
 * statement inside a transaction of the host's: "Cannot create new
 * connection because in manual or distributed transaction mode"), sent
 * nowhere, and the command reads its results on. The rows of a
 * closed reader's result are read past and dropped as they arrive (its
 * close does so), never kept. That wait runs under the waiting
 * call's own one limit, which it spends (a statement's Command Timeout;
 * BeginTransaction's, Commit's and Rollback's Connection Timeout, one limit
 * for the whole call), at every TDS version and under MARS: a statement
 * sent after such a wait has what the wait left of its Command Timeout for
 * its answer, then the attention's grace (at most 5 s) when that runs out,
 * and no other wait of the call starts the limit again. When the rest does
 * not come
 * within it, what has arrived of it is applied to the session first, and a
 * statement fails (0xFFFF) with "Query timeout expired after N
 * seconds waiting for the rest of another command's answer on the
 * connection; the statement was not sent ..." and runs nowhere (no other
 * link, no other login), and the other calls fail with the time-out; the
 * rest stays with its command, which reads it later under its own limit.
 * A command whose response a failed link cut fails Next and GetNextReader
 * with the link's reason, at every call until the command runs again,
 * whichever call met the failure first (its own read, or another call that
 * waited for the rest or read it ahead, or the second or third call on the
 * dead link), in the words of a call after the one that met it ("The
 * connection was closed by the client after an earlier failure: " and the
 * reason) unless it met it itself: 10 and 100 mean
 * that the rows and the results really ended. Such a failure of
 * GetNextReader is the library's own (DBXBase_GetServerError gives 5),
 * where a statement's failure is the server's: a host that reads results
 * until 100 stops at a failure of GetNextReader that is not the server's
 * (the same holds after a session ended or a cancelled call).
 * With
 * MARS each command reads on a session of its own and no second link is
 * opened; a request still waits, under its own limit, for the rest of
 * another session's answer whose reader has left its result (the request
 * must carry the transaction the server has), keeping at most 1 MiB of it
 * unread for that command (past it the request fails, unsent, with
 * "Connection is busy with results for another command"): when that wait runs out the
 * request fails (0xFFFF, "Query timeout expired waiting for the rest of
 * another command's answer on the connection; the request was not sent
 * ..."), unsent, and no session of the connection is closed. */
DBXJVO_API DBXStatus DBXConnection_Commit(DBXConnection connection, DBXTransaction transaction);
DBXJVO_API DBXStatus DBXConnection_Rollback(DBXConnection connection, DBXTransaction transaction);
/* Writes nothing (isolationLevel may be null); 0. */
DBXJVO_API DBXStatus DBXConnection_GetIsolation(DBXConnection connection, intptr_t* isolationLevel);
/* name: "ProductVersion", "Database", "UnicodeEncoding", "UseUnicode",
 * "UseQuoteChar", "SchemaName", "ParamPrefix", "IsSQLAzureEdition",
 * "SupportsParameterMetaData". value receives the text (at most maxLength
 * UTF-16 units with the terminator); 0, or 5 for an unknown name or an
 * empty answer. */
DBXJVO_API DBXStatus DBXConnection_GetVendorProperty(DBXConnection connection, const char16_t* name,
                                                     char16_t* value, int32_t maxLength);

/* CreateCommand: commandType "Dbx.StoredProcedure" makes a procedure call
 * (the prepared text is the procedure's name); "Dbx.MetaData" makes a
 * metadata command (its statements below, each answered by a reader); any
 * other text (null too) makes an ordinary statement.
 * Metadata statements: a word, then after one blank its arguments:
 *   GetDatabase | GetDataTypes | GetUsers | GetPackages
 *   GetTables [name] [Table] [View] [SystemTable] [Synonym]
 *     (type words in any order; none: Table; without a name the first
 *     word is a type: GetTables View lists every view, GetTables [View]
 *     the tables named View)
 *   GetColumns name[.column]
 *   GetIndexes name
 *   GetProcedures name [package]
 *   GetProcedureParameters name[.parameter] [package]
 * where name is [[catalog.]schema.]object. Each part is written plain or
 * quoted: a plain part runs to the next blank or '.'; a quoted one is in
 * [ ] (]] inside stands for ]) or in " " ("" for "). A plain object,
 * column or parameter part is a LIKE pattern as written (t% the names that
 * begin with t; % alone every name), except a GetProcedures or
 * GetProcedureParameters object, which is one name; a quoted part is one
 * name, its % _ and [ taken literally. GetColumns and
 * GetProcedureParameters with one part list every column (parameter) of
 * that object; a parameter part matches the name the parameter is listed
 * with (RETURN_VALUE, a; with the connection's "ParamPrefix" True
 * @RETURN_VALUE, @a, which the name without @ finds as well). GetColumns
 * lists the columns by table (schema, then name), each table's in their
 * order. Schema and catalog parts are names that keep the answer to
 * that schema and database (an empty part, as in master..t, is not a
 * filter): another database's objects are read in that database, as its
 * own catalogue views list them, and carry its name (a database the
 * server lacks gives the server's error). A name never becomes part of
 * the SQL the command sends: each name and pattern goes as an nvarchar
 * parameter of the query (run with sp_executesql), a catalog as the [ ]
 * quoted name of the database whose sp_executesql runs it. A statement
 * that cannot be read (a quote not closed, text right after a closing
 * quote, an empty quoted part ([] or ""), a name of more parts than its
 * command takes (GetTables, GetIndexes and GetProcedures three, GetColumns
 * and GetProcedureParameters four), four trailing words, another
 * GetTables type word) gives 9 and a message and sends nothing; an
 * unknown statement word gives 5. */
DBXJVO_API DBXStatus DBXConnection_CreateCommand(DBXConnection connection, const char16_t* commandType,
                                                 DBXCommand* command);

/* ---- command ----
 * Execute, ExecuteImmediate and GetNextReader write the reader (null when
 * the result has no rows); a reader belongs to its command and is freed
 * with it (DBXBase_Close on a reader only closes it: the rows of its result
 * that were not read are passed over, as GetNextReader passes over them,
 * and the results after it stay reachable). Each result gets a reader
 * handle of its own: a reader ends when its command moves to the next
 * result, runs again (Execute, ExecuteImmediate), is prepared again or is
 * closed, and its handle then gives 4.
 * Results of a batch, in the order the server sent them: each statement
 * that gave a count is a result of its own (status 0, no reader,
 * GetRowsAffected gives the count), each result set is one (a reader),
 * and each statement that failed is one (its status and message, and
 * DBXBase_GetServerError). A statement that fails after the server
 * described its result set (an error in making a row, as an arithmetic
 * overflow) gives both: the result set, with the rows that came before the
 * error (none or some), then the failure - as Next's status past the last
 * row when the host reads to there, else as the next result's.
 * Execute stops at the first; GetNextReader moves
 * to the next, after a failure too (the rows of a result that were not
 * read are passed over; the next result comes whole), and gives 100 and no
 * reader after the last. Statements without a count (SET, statements under SET NOCOUNT ON)
 * are no result of their own. Rows affected are 64-bit, and -1 when the
 * server gave no count; once a result set's rows are all read,
 * GetRowsAffected gives the count the server's answer gave that result set
 * (-1 under SET NOCOUNT ON). Executing the command again, or closing it, drops
 * the results not reached. Prepare or ExecuteImmediate with another text
 * releases the statement prepared before (the Prepared option); the
 * command runs the new text from then on. ExecuteImmediate with another
 * text also forgets the parameters described before it, and Prepare with
 * another text those the command was prepared or ran with before (a setter
 * on their ordinals then gives 8); parameters described since the command
 * last was prepared or ran are the new text's. The same holds for a batch sent with parameters, prepared, or as a
 * stored procedure: each result set, each count and each failed statement
 * is a result in the server's order, and a result set's rows are all its
 * reader's when a failure follows it. The statements of a procedure that
 * the text runs (EXEC name 11 in a batch, EXEC name ? sent as the
 * procedure's call, either inside a batch with parameters, prepared or
 * not) give their counts as the text's own statements do; a command of
 * type Dbx.StoredProcedure gives its procedure's result sets and failed
 * statements, not the counts of its statements.
 * Command Timeout limits the time the answer keeps a call waiting for the
 * server: an answer whose rows or messages keep arriving is read on past
 * it, as peers read it. Its informational messages go to the trace
 * callback as they come (see DBXBase_GetServerMessage for those a failure
 * keeps) and are not kept: however many come, the memory stays flat. */
DBXJVO_API DBXStatus DBXCommand_CreateParameterRow(DBXCommand command, DBXParameterRow* row);
DBXJVO_API DBXStatus DBXCommand_Prepare(DBXCommand command, const char16_t* sql, int32_t parameterCount);
DBXJVO_API DBXStatus DBXCommand_Execute(DBXCommand command, DBXReader* reader);
DBXJVO_API DBXStatus DBXCommand_ExecuteImmediate(DBXCommand command, const char16_t* sql, DBXReader* reader);
DBXJVO_API DBXStatus DBXCommand_GetNextReader(DBXCommand command, DBXReader* reader);
DBXJVO_API DBXStatus DBXCommand_GetRowsAffected(DBXCommand command, int64_t* rows);
/* SetMaxBlobSize is accepted and ignored (returns 0 on a command or
 * metadata command handle): long values are read whole, each held once in
 * its blob, up to the protocol's 2 GiB - 1. SetRowSetSize: 0 on a
 * metadata command, where it has no effect. */
DBXJVO_API DBXStatus DBXCommand_SetMaxBlobSize(DBXCommand command, int64_t maxBlobSize);
DBXJVO_API DBXStatus DBXCommand_SetRowSetSize(DBXCommand command, int64_t rowSetSize);
/* GetParameterCount: the parameters of the command: the count its last
 * Prepare was given, or more where more are described or set; after
 * ExecuteImmediate those it ran with. */
DBXJVO_API DBXStatus DBXCommand_GetParameterCount(DBXCommand command, int32_t* count);
/* ordinal from 0; 8 when out of range. nullable: -1 when the parameter's
 * value is null (or not set yet: a parameter described and not set reads as
 * it was described), 0 otherwise. */
DBXJVO_API DBXStatus DBXCommand_GetParameterType(DBXCommand command, int32_t ordinal, int32_t* type,
                                                 int32_t* subType, int64_t* size, int64_t* precision,
                                                 int32_t* scale, int32_t* nullable);

/* ---- parameter row ----
 * Describes parameter ordinal (from 0); nothing reaches the server before
 * a value is set or the command runs. name (may be null) is copied: the
 * parameter's name for the server where the statement gives none; the
 * caller's text need not outlive the call. size: bytes for text and bytes
 * (the buffer an output parameter is read into), else the width of the
 * type. A stored procedure's parameters go to the server by position, in
 * ordinal order, named or not (null or empty names): each output reads
 * what the server returned for the parameter in its place, at TDS 7.1 as
 * later (so do the outputs of a call text, EXEC p ?, ? or {? = call
 * p(?)}, read once its results are). An input
 * parameter described and never set is left out of the call, so that the
 * procedure's default applies; the parameters after it then go by their
 * names, and a call where one of them has none is refused (0xFFFF, naming
 * the unset parameter) before anything is sent. Everywhere else (a text
 * sent with its parameters, prepared or not, an EXEC text, an INOUT
 * parameter of a procedure's call) a parameter described and never set
 * goes as a NULL of its described type. The procedure's
 * return value is the parameter described with direction DBX_PARAM_RETURN,
 * at any ordinal (the first so described; a procedure's call does not send
 * it). A text that is one call (EXEC p ?, ?; EXEC ? = p ?; {? = call p(?)};
 * EXEC @r = p @a, @b where r, a and b are the parameters' names in ordinal
 * order, the return value first) goes as the procedure's call, the values
 * by position. Any other text is the batch it is, its @names the server's
 * to read (EXEC @r = p @b, @a hands the procedure's first parameter the
 * value of b; a name no parameter has is the server's error), and there
 * the return value is sent as an output parameter of its name (EXEC @r = p
 * @b; SELECT @r).
 * What each type is declared as to the server (the declaration of a text
 * sent with parameters or prepared, the type of an RPC parameter):
 * ANSISTRING VARCHAR(n) and WIDESTRING NVARCHAR(n) (n the value's length,
 * MAX past 8,000 bytes from 7.2 on; whatever n, from 7.2 on the value
 * itself travels in the MAX form, its type information giving the
 * maximum length 0xFFFF and the value in chunks, which the server reads as
 * the declared type), BOOLEAN BIT, INT8, UINT8 and INT16
 * SMALLINT, INT32 and UINT16 INT, UINT32 and INT64 BIGINT, SINGLE and
 * DOUBLE FLOAT (DOUBLE of subtype MONEY: MONEY), BCD and FMTBCD NUMERIC(p,s)
 * of the described precision and scale (the value's own where none was
 * described), widened to hold the value whole, never an integer or money
 * type (a value of more than 38 digits, or more than 38 after the point
 * once fraction zeros that change nothing are dropped, is refused with 9,
 * its digits named), DATE DATE and TIME TIME(3) (before 7.3 DATETIME: the time on
 * 1900-01-01, SQL Server's day zero for a time without a date, a time that
 * rounds up to 24:00 held at 23:59:59.997; a TIME and a TIMESTAMPOFFSET
 * keep their fraction digits with UseDescribeParams True as well: a
 * description never narrows a value the host set), CURSOR, ADT and REF
 * no type (the call fails, 5, naming the kind), DATETIME and
 * TIMESTAMP DATETIME2(7) (DATETIME before 7.2; DATETIME for DATETIME at
 * 7.2: the value's own fraction rounded once, half up, to SQL Server's
 * 1/300 s, a time that rounds up to 24:00 the next day's midnight, a value
 * that rounds past 9999-12-31 refused), TIMESTAMPOFFSET DATETIMEOFFSET(7) (before 7.2 the call fails,
 * naming the type and the protocol version), BYTES, VARBYTES and BLOB
 * VARBINARY(MAX) (BLOB of subtype MEMO VARCHAR(MAX), WIDEMEMO
 * NVARCHAR(MAX)). Before 7.2 (no MAX types) bytes are VARBINARY(8000), and
 * an input value past 8,000 bytes (text: 8,000 characters, wide text 4,000)
 * goes whole as IMAGE, TEXT or NTEXT, as BLOBs do there; an empty value is
 * empty, never NULL (text of subtype FIXED too, in a procedure's call
 * too). A null value is declared as its description says.
 * An output (INOUT, OUT, RETURN) is declared for any value the statement
 * may set, not by the value it takes in: text and bytes by the described
 * size (WIDESTRING NVARCHAR of size / 2 characters, ANSISTRING VARCHAR and
 * bytes VARBINARY of size bytes; the input's length where that is longer;
 * MAX where no size is described, 4,000 or 8,000 before 7.2), BCD and
 * FMTBCD NUMERIC(38,s) with s the described scale, or the value's (never
 * below the described one), 10 with neither, TIME TIME(7) whatever the
 * described scale (read to the millisecond, cut as a time(7) column's
 * value is: 23:59:59.9999999 reads 86,399,999, never the next midnight).
 * 8-bit text (ANSISTRING, a BLOB of subtype MEMO) is labelled with the
 * collation of the session's database (the server's last word on it) and
 * goes in that collation's code page (UTF-8 for a _UTF8 collation),
 * AutoTranslate True or False: any text the database's varchar holds
 * arrives whole. A value with a character that code page lacks goes as
 * Unicode instead (NVARCHAR, NTEXT for TEXT; an output NVARCHAR of as
 * many characters as its described size has bytes), as FreeTDS db-lib sends 8-bit
 * text: an NVARCHAR parameter or column gets it whole, and where the
 * statement stores it in a varchar the server converts it there (a
 * character the column's code page lacks becomes '?', as for db-lib).
 * Every collation SQL Server has gives its code page (Kazakh 1251,
 * Georgian_Modern_Sort 1252, ...); the process's locale never stands in
 * for it. A collation without one the driver knows (the collations SQL
 * Server keeps for Unicode data alone, a collation of a later server)
 * takes ASCII as it is; other 8-bit text goes as Unicode where the
 * parameter's type may change, and fails (0xFFFF, naming the collation's
 * LCID and sort order) where it cannot, as does reading non-ASCII 8-bit
 * text in such a collation. */
DBXJVO_API DBXStatus DBXParameterRow_SetParameterType(DBXParameterRow row, int32_t ordinal, const char16_t* name,
                                                      int32_t childPosition, int32_t direction, int32_t type,
                                                      int32_t subType, int64_t size, int64_t precision,
                                                      int32_t scale);

/* ---- writable row (parameter values) ----
 * 8 for an ordinal that was not described. SetString reads length bytes of
 * UTF-8 text (which must be well-formed: an overlong form, an encoded
 * surrogate, a value past U+10FFFF or a sequence cut short gives 9 and a
 * message naming the byte, and sets nothing; so do such bytes given to
 * SetBytes for an 8-bit text type; bytes for a binary type are taken as
 * they are), SetWideString length UTF-16 units, each converted to the
 * text the parameter was declared with (UTF-16 for WIDESTRING and a BLOB of
 * subtype WIDEMEMO, 8-bit text for ANSISTRING and subtype MEMO) and stored
 * exactly as long as given (a NUL inside it too), without a terminator;
 * BYTES, VARBYTES and a BLOB of another subtype take the text's bytes as
 * given (UTF-8, or UTF-16 little-endian). SetBytes reads length
 * bytes from value + valueOffset, never past value[lastIndex - 1] (value
 * holds lastIndex bytes); a blobOffset above 0 gives 5. The binary types
 * take the bytes as they are, the text types as their text (UTF-8 for the
 * 8-bit ones, UTF-16 little-endian for the wide ones, which take whole
 * units only: 9 otherwise). SetString, SetWideString and SetBytes give 5
 * for any other type. A null value is an
 * empty one for a length (SetBytes: lastIndex) of 0, else 0xFFFF; a null
 * SetTimeStamp or SetTimeStampOffset record gives 0xFFFF (SetNull sets a
 * null). The other setters
 * read exactly the value they are given and convert it to the type the
 * parameter was declared with: whole numbers (SetBoolean to SetInt64),
 * SetSingle, SetDouble and SetBcd go to any numeric type (BOOLEAN takes
 * whole numbers only; a fraction or a value outside the declared type's
 * range gives 9, nothing is cut; UINT16 takes 0 to 65,535 and UINT32 0 to
 * 4,294,967,295; DOUBLE with subtype MONEY takes at most four decimals;
 * SetBcd of a record of Precision 0 sets zero, which is what GetBcd gives
 * for a zero: only SetNull sets a null); SetDouble also sets a DATETIME
 * (DBX_TYPE_DATETIME's milliseconds); SetDate, SetTime, SetTimeStamp and
 * SetTimeStampOffset set only their own type: SetTime 0 to 86,399,999
 * milliseconds and SetDate days 1 to 3,652,059, a value outside giving 9
 * with a message naming the range (never wrapped into a day). Any other
 * pair gives 5 and sets nothing. A setter copies the value: the host's
 * buffer may change or go once it returned. A long binary value is held in
 * that one copy while it is sent (not copied again into the request). */
DBXJVO_API DBXStatus DBXWritableRow_SetNull(DBXWritableRow row, int32_t ordinal);
DBXJVO_API DBXStatus DBXWritableRow_SetString(DBXWritableRow row, int32_t ordinal, const char* value, int64_t length);
DBXJVO_API DBXStatus DBXWritableRow_SetWideString(DBXWritableRow row, int32_t ordinal, const char16_t* value,
                                                  int64_t length);
DBXJVO_API DBXStatus DBXWritableRow_SetBoolean(DBXWritableRow row, int32_t ordinal, int32_t value);
DBXJVO_API DBXStatus DBXWritableRow_SetUInt8(DBXWritableRow row, int32_t ordinal, uint8_t value);
DBXJVO_API DBXStatus DBXWritableRow_SetInt8(DBXWritableRow row, int32_t ordinal, int8_t value);
DBXJVO_API DBXStatus DBXWritableRow_SetInt16(DBXWritableRow row, int32_t ordinal, int16_t value);
DBXJVO_API DBXStatus DBXWritableRow_SetInt32(DBXWritableRow row, int32_t ordinal, int32_t value);
DBXJVO_API DBXStatus DBXWritableRow_SetInt64(DBXWritableRow row, int32_t ordinal, int64_t value);
DBXJVO_API DBXStatus DBXWritableRow_SetSingle(DBXWritableRow row, int32_t ordinal, float value);
DBXJVO_API DBXStatus DBXWritableRow_SetDouble(DBXWritableRow row, int32_t ordinal, double value);
DBXJVO_API DBXStatus DBXWritableRow_SetBcd(DBXWritableRow row, int32_t ordinal, TBcd value);
DBXJVO_API DBXStatus DBXWritableRow_SetTimeStamp(DBXWritableRow row, int32_t ordinal, const TSQLTimeStamp* value);
DBXJVO_API DBXStatus DBXWritableRow_SetTimeStampOffset(DBXWritableRow row, int32_t ordinal,
                                                       const TSQLTimeStampOffset* value);
DBXJVO_API DBXStatus DBXWritableRow_SetTime(DBXWritableRow row, int32_t ordinal, int32_t value);
DBXJVO_API DBXStatus DBXWritableRow_SetDate(DBXWritableRow row, int32_t ordinal, int32_t value);
DBXJVO_API DBXStatus DBXWritableRow_SetBytes(DBXWritableRow row, int32_t ordinal, int64_t blobOffset,
                                             const uint8_t* value, int64_t lastIndex, int64_t valueOffset,
                                             int64_t length);

/* ---- reader ----
 * GetColumnMetadata: ordinal from 0; name (may be null: not written)
 * receives at most DBX_MAX_NAME_UNITS units (an empty text when the name
 * is longer);
 * length is the buffer a row getter needs (bytes; for wide text UTF-16
 * units); flags DBX_COLUMN_... (DBX_COLUMN_NULLABLE as the connection's
 * "RequiredFields" says; DBX_COLUMN_AUTOINCREMENT for an identity column).
 * Next: 0, or 10 after the last row; once past the last row of a result
 * whose statement then failed, that failure (0xFFFF, the server's message on
 * the reader; the command's next result is the one after it), then 10.
 * A reader whose connection was
 * disconnected while it had rows to come fails Next (0xFFFF) with "The
 * connection was closed by the client (Disconnect)", at every call.
 * GetColumnCount counts every column, up to the 65,534 a result can
 * describe. */
DBXJVO_API DBXStatus DBXReader_GetColumnCount(DBXReader reader, int32_t* count);
DBXJVO_API DBXStatus DBXReader_GetColumnMetadata(DBXReader reader, int32_t ordinal, char16_t* name, int32_t* type,
                                                 int32_t* subType, int64_t* length, int32_t* precision,
                                                 int32_t* scale, int32_t* flags);
DBXJVO_API DBXStatus DBXReader_Next(DBXReader reader);

/* ---- row ----
 * On a reader: the column ordinal (from 0) of the current row. On a
 * command: its output parameter ordinal, read into a buffer of the size
 * the parameter was described with (for fixed-width types a size of 0
 * means the width of the getter's type); an output parameter reads as a
 * column of the type it was described with. isNull: non-zero for null.
 * A reader's getters read the row Next moved to: before the first Next and
 * after Next gave 10 they give 0xFFFF and write nothing.
 * Each column type has its own getter (the one its framework type names;
 * GetBcd for BCD and FMTBCD, GetTimeStamp for TIMESTAMP (24), GetDouble
 * for DATETIME (11), GetBytes for bytes and blobs). Another getter
 * converts only where nothing is lost, the value reading back as the same
 * value:
 * - numbers (BOOLEAN, INT8 to INT64, UINT8, SINGLE, DOUBLE, BCD, FMTBCD)
 *   through GetInt8, GetUInt8, GetInt16, GetInt32, GetInt64, GetSingle,
 *   GetDouble and GetBcd: a whole value (a bit as 0 or 1, a decimal or
 *   floating value without fraction) within the getter's range; a value
 *   GetSingle or GetDouble holds exactly, whatever its digits (money
 *   167780919094516.8125, 2^-30 as a decimal(38,30)), or a decimal that is
 *   the shortest decimal form of a double (0.1, not 0.10000000000000001);
 *   for GetBcd a whole floating value exactly, all its digits (up to the
 *   64 a TBcd holds: 2^210 reads as its 64 digits, 2^213 gives 5), and any
 *   other as the shortest decimal that reads back as the double;
 * - text (ANSISTRING, WIDESTRING) through GetString (as UTF-8) and
 *   GetWideString (as UTF-16), within the buffer below;
 * - a DATE through GetTimeStamp (at midnight), a DATETIME (11) output
 *   through GetTimeStamp as well as GetDouble, at every TDS version.
 * Any other pair (GetBoolean on anything but BOOLEAN, numbers as text,
 * text as numbers, a time stamp through GetDate, a time stamp with an
 * offset through GetTimeStamp, ...), and a value the getter's type cannot
 * hold exactly (300 through GetInt8, 2.5 through GetInt32, 2^53 + 1
 * through GetDouble), gives 5, writes nothing (neither the value nor
 * isNull) and keeps a message on the handle; a null value of a pair that
 * converts is a null. Buffers: GetString the column's length in bytes,
 * GetWideString its length in UTF-16 units; GetBoolean, GetInt8, GetUInt8
 * and GetInt16 a 16-bit slot; GetSingle a float,
 * GetDouble a double; GetBcd a TBcd; GetDate and GetTime an int32_t; GetTimeStamp a
 * TSQLTimeStamp; GetTimeStampOffset a TSQLTimeStampOffset. Time stamps
 * carry fractions in nanoseconds (see TSQLTimeStamp). GetTime gives the
 * milliseconds since midnight of a TIME (time(n)) rounded half up from its
 * 100-nanosecond steps (12:00:00.0005 reads 43200001, 12:00:00.0004999
 * 43200000); a value that would round to midnight reads 86399999
 * (23:59:59.999), never the next day. A decimal or numeric column
 * describes (GetColumnMetadata) its precision up to 32, the framework's
 * BCD precision: decimal(33) to decimal(38) describe 32, with their own
 * scale. GetBcd gives a decimal in the described precision and scale
 * (1.5 in a decimal(38,30): Precision 32, scale 30), and a value with more
 * digits than that with all of them, up to 38 (Precision 38); never a
 * digit less. GetString and
 * GetWideString on a reader write at most the column's length (bytes,
 * UTF-16 units) with the terminator; a longer value gives 5 and writes
 * nothing. A sql_variant column (DBX_TYPE_VARIANT, length 24001: the
 * UTF-8 of the longest text, a varchar(8000) of three-byte characters such
 * as the euro sign, with the terminator) is read with GetString or
 * GetWideString as the text of its value as its base type reads: integers
 * and bits in decimal, floating-point values in their shortest exact form
 * (a real as a real: 0.1), decimals with their scale, money exactly, text
 * as it is, bytes as 0x and hex digits, GUIDs in braces, date-times in ISO
 * 8601 (2026-12-13T12:34:56.123, a fraction of three digits for whole
 * milliseconds, else seven; a datetime value without a time of day as the
 * date alone; a time(n) as the time alone, 12:34:56.1234567). Its value is
 * also read through the number getters by the rule above (int, smallint,
 * tinyint, bigint, bit, float, real, decimal, numeric and money values;
 * GetBcd gives money and smallmoney in the precision and scale a column of
 * that type gives, {19,4} and {10,4}), GetBoolean bit values; other
 * getters and other values give 5. */
DBXJVO_API DBXStatus DBXRow_GetString(DBXRow row, int32_t ordinal, char* value, int32_t* isNull);
DBXJVO_API DBXStatus DBXRow_GetWideString(DBXRow row, int32_t ordinal, char16_t* value, int32_t* isNull);
DBXJVO_API DBXStatus DBXRow_GetBoolean(DBXRow row, int32_t ordinal, int16_t* value, int32_t* isNull);
DBXJVO_API DBXStatus DBXRow_GetUInt8(DBXRow row, int32_t ordinal, int16_t* value, int32_t* isNull);
DBXJVO_API DBXStatus DBXRow_GetInt8(DBXRow row, int32_t ordinal, int16_t* value, int32_t* isNull);
DBXJVO_API DBXStatus DBXRow_GetInt16(DBXRow row, int32_t ordinal, int16_t* value, int32_t* isNull);
DBXJVO_API DBXStatus DBXRow_GetInt32(DBXRow row, int32_t ordinal, int32_t* value, int32_t* isNull);
DBXJVO_API DBXStatus DBXRow_GetInt64(DBXRow row, int32_t ordinal, int64_t* value, int32_t* isNull);
DBXJVO_API DBXStatus DBXRow_GetSingle(DBXRow row, int32_t ordinal, float* value, int32_t* isNull);
DBXJVO_API DBXStatus DBXRow_GetDouble(DBXRow row, int32_t ordinal, double* value, int32_t* isNull);
DBXJVO_API DBXStatus DBXRow_GetBcd(DBXRow row, int32_t ordinal, TBcd* value, int32_t* isNull);
DBXJVO_API DBXStatus DBXRow_GetTimeStamp(DBXRow row, int32_t ordinal, TSQLTimeStamp* value, int32_t* isNull);
DBXJVO_API DBXStatus DBXRow_GetTimeStampOffset(DBXRow row, int32_t ordinal, TSQLTimeStampOffset* value,
                                               int32_t* isNull);
DBXJVO_API DBXStatus DBXRow_GetTime(DBXRow row, int32_t ordinal, int32_t* value, int32_t* isNull);
DBXJVO_API DBXStatus DBXRow_GetDate(DBXRow row, int32_t ordinal, int32_t* value, int32_t* isNull);
/* GetBytes: value holds lastIndex bytes; at most length bytes from blob
 * position offset go to value + valueOffset, never past value[lastIndex -
 * 1]; returnedLength receives the count. Blob, bytes, variable bytes and
 * text columns and output parameters (5 for others); a text blob gives its
 * UTF-8 bytes, a wide one (subtype WIDEMEMO) its UTF-16 units; a text
 * column (ANSISTRING) the UTF-8 bytes GetString gives, a WIDESTRING column
 * the UTF-16 units GetWideString gives, each whole: a value with a NUL
 * character (which GetString and GetWideString end at, their text being
 * zero-terminated) reads with it and all that follows.
 * GetByteLength: the bytes GetBytes reads of the value, and its null flag
 * (5 for other types). */
DBXJVO_API DBXStatus DBXRow_GetBytes(DBXRow row, int32_t ordinal, int64_t offset, uint8_t* value, int64_t lastIndex,
                                     int64_t valueOffset, int64_t length, int64_t* returnedLength, int32_t* isNull);
/* GetFixedBytes: the column's value as GetColumnMetadata describes it
 * (e.g. a TSQLTimeStamp) into value + valueOffset, which has room for
 * lastIndex - valueOffset bytes; 14 when it does not fit. */
DBXJVO_API DBXStatus DBXRow_GetFixedBytes(DBXRow row, int32_t ordinal, uint8_t* value, int64_t lastIndex,
                                          int64_t valueOffset, int32_t* isNull);
DBXJVO_API DBXStatus DBXRow_GetByteLength(DBXRow row, int32_t ordinal, int64_t* length, int32_t* isNull);
/* GetObjectTypeName: the name of an object or array column's type; for a
 * sql_variant column (DBX_TYPE_VARIANT) the base type of the current row's
 * value as the server names it, with the precision and scale or the length
 * it has ("int", "money", "uniqueidentifier", "datetime", "datetime2(7)",
 * "decimal(10,2)", "nvarchar(20)"), empty for NULL: a host that shows the
 * value as its base type shows (money with four decimals, a datetime with
 * its time, datetime2(n) with n digits) reads the type here; a command's
 * output parameter described as DBX_TYPE_VARIANT gives the base type of
 * the value it received alike. Other columns and parameters: empty. At
 * most maxLength units with the terminator: a longer name gives 14 and
 * writes nothing (a maxLength of 0 or less writes nothing and gives 0). */
DBXJVO_API DBXStatus DBXRow_GetObjectTypeName(DBXRow row, int32_t ordinal, char16_t* value, int32_t maxLength);

/* ---- base (any handle) ----
 * Close: a driver is freed with its last loader reference, a connection is
 * disconnected and freed. A close made from the trace callback while a
 * call on the handle's connection runs on the same thread gives 0xFFFF and
 * closes nothing (see DBXTraceCallback). A thread that the trace callback
 * of a close ends (pthread_exit at a connection's Disconnect line, or at a
 * message of the rest of a response that the close reads) ends there
 * alone, the process going on: what the close began is freed
 * whole and the handle is gone; a connection whose command or reader was
 * being closed has failed for good, as after a cancel inside a call, and
 * connects again. The library calls no trace callback while it frees an
 * object. The memory of closed results that the driver
 * keeps for the next one while a connection is open (returned when a
 * result is read or closed 10 s or more after the last one closed) goes
 * back to the system when the last connection or the driver is freed.
 * A failure that carries several server errors gives their texts, one a
 * line, the latest first (a login to a database the server does not
 * have: 18456's text, then 4060's); GetServerMessage gives the messages
 * in the order the server sent them (4060, then 18456).
 * GetErrorMessageLength: the UTF-16 units of the
 * handle's last error message (at most 32767, cut at a character
 * boundary); GetErrorMessage copies that many units and a terminator, so
 * the buffer needs length + 1 units. lastStatus is not read. */
DBXJVO_API DBXStatus DBXBase_Close(DBXHandle handle);
DBXJVO_API DBXStatus DBXBase_GetErrorMessageLength(DBXHandle handle, DBXStatus lastStatus, int64_t* length);
DBXJVO_API DBXStatus DBXBase_GetErrorMessage(DBXHandle handle, DBXStatus lastStatus, char16_t* message);
/* GetServerError: the server's own fields of the handle's last error, for
 * the form "Msg 208, Level 16, State 1, Line 1": its number, class
 * (severity), state and line, and the name of the procedure it came from
 * (at most maxLength UTF-16 units with the terminator; empty outside a
 * procedure). When one failure carries several server messages these are
 * the first message's fields (the text of all is GetErrorMessage's).
 * Output pointers may be null (that field is not written). 0; 5 and
 * nothing written when the last error was not a server's (the library's
 * own, a broken link) or there was none. */
DBXJVO_API DBXStatus DBXBase_GetServerError(DBXHandle handle, int32_t* number, int32_t* errorClass, int32_t* state,
                                            int32_t* line, char16_t* procedure, int32_t maxLength);
/* GetServerMessage: the server messages of the handle's last error one at a
 * time, in the order the server sent them (index from 0; the first is
 * GetServerError's), for a client that shows each as a block of its own:
 * number, class, state, line and procedure as GetServerError gives them,
 * and the message's own text (at most textMaxLength UTF-16 units with the
 * terminator, never cut inside a surrogate pair; *textLength, when given,
 * the whole text's units without the terminator). An informational message
 * (class 10 or less) the server sent between the failed statement's error
 * and its end, as 3621 "The statement has been terminated." after 2627, is
 * one of these, in its place, and does not reach the trace callback.
 * A failure keeps at most the first 1,000 of its messages, and fewer when
 * their texts, server and procedure names come to more than 1,048,576
 * UTF-16 units together; the server's messages after those are read but
 * not kept, and the first line of GetErrorMessage's text then counts them:
 * "(N more server messages of this response were not kept)".
 * Output pointers may be null. 0; 5 and nothing written when index is
 * negative or past the last message, or when the last error was not a
 * server's. These eleven arguments are the function's published form and
 * stay so: what later versions add comes as functions of their own, which
 * a host built against an earlier header never calls. */
DBXJVO_API DBXStatus DBXBase_GetServerMessage(DBXHandle handle, int32_t index, int32_t* number, int32_t* errorClass,
                                              int32_t* state, int32_t* line, char16_t* procedure,
                                              int32_t procedureMaxLength, char16_t* text, int32_t textMaxLength,
                                              int32_t* textLength);
/* GetServerMessageServer: the name of the server that sent message index of
 * the handle's last error (as GetServerMessage counts them), as the message
 * carries it, at most maxLength UTF-16 units with the terminator (sqlcmd's
 * "Msg 208, Level 16, State 1, Server LOOPBACK, Line 2" shows it); empty
 * when the message carries none. server may be null (nothing written). 0;
 * 5 and nothing written where GetServerMessage gives 5. A host that finds
 * no such export in the library (an earlier version) goes without the
 * name. */
DBXJVO_API DBXStatus DBXBase_GetServerMessageServer(DBXHandle handle, int32_t index, char16_t* server,
                                                    int32_t maxLength);

#ifdef __cplusplus
}
#endif

#endif /* DBEXPJVO40_H */
