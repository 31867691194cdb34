/* The public header compiled as C11: its records keep their packed sizes
 * and every declaration is valid C. */
#include <stddef.h>

#include "dbexpjvo40.h"

_Static_assert(offsetof(TTransactionDesc, IsolationLevel) == 16, "IsolationLevel follows the two ids");
_Static_assert(offsetof(TTransactionDesc, CustomIsolation) == 17, "TTransactionDesc is packed");
_Static_assert(offsetof(TSQLTimeStampOffset, TimeZoneHour) == 16, "the offset follows the time stamp");

int jvo_header_c_check(void) { return DBX_SUCCESS; }
