/* The public header compiled as C11: its records keep their packed sizes
 * and every declaration is valid C. */
#include <stddef.h>

#include "dbexpjvo40.h"

_Static_assert(offsetof(TTransactionDesc, IsolationLevel) == 16, "IsolationLevel follows the two ids");
_Static_assert(offsetof(TTransactionDesc, CustomIsolation) == 17, "TTransactionDesc is packed");
_Static_assert(offsetof(TSQLTimeStampOffset, TimeZoneHour) == 16, "the offset follows the time stamp");

/* Published functions keep their arguments: a host built against an earlier
 * header passes exactly these, and a function given more in place would
 * read the extra ones from whatever that host's stack holds. */
_Static_assert(_Generic(&DBXBase_GetServerMessage,
                        DBXStatus (*)(DBXHandle, int32_t, int32_t*, int32_t*, int32_t*, int32_t*, char16_t*, int32_t,
                                      char16_t*, int32_t, int32_t*): 1,
                        default: 0),
               "GetServerMessage keeps its eleven published arguments");
_Static_assert(_Generic(&DBXBase_GetServerError,
                        DBXStatus (*)(DBXHandle, int32_t*, int32_t*, int32_t*, int32_t*, char16_t*, int32_t): 1,
                        default: 0),
               "GetServerError keeps its seven published arguments");

int jvo_header_c_check(void) { return DBX_SUCCESS; }
