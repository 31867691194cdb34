// The Custom String of the SQL Server driver: "key=value;key=value" pairs
// applied one by one to a connection's SQL Server settings.
//
// Syntax: the key is the text before '=' (trimmed); the value runs to the
// next ';' outside double quotes, or to the end. Outside quotes a value may
// hold letters, digits, '!' to '9', '@', '\' and '_', and blanks only
// around it; any other character, or a second word, fails with "Invalid
// character '%s' in non-quoted connection parameter value". A quoted value
// loses its quotes (doubled quotes are not special). An empty key or value
// fails. A tail without '=' (after the last ';') fails too: it names no key,
// so it cannot be applied.
//
// Failures are exceptions; the pairs before the failing one stay applied.
#pragma once

#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace jvo {

class TSQLServerSQLConnection;

JVO_SIMPLE_EXCEPTION(EConnectionStringError, Exception)

// ParseCustomString: every pair of Text through SetCustomParam.
void ParseCustomString(const String& text, TSQLServerSQLConnection& connection);

// SetCustomParam: one key and its value into the connection's fields; an
// unknown key fails with "Connection parameter name is unknown: %s".
void SetCustomParam(const String& key, const String& value, TSQLServerSQLConnection& connection);

// IsLinkProtectionKey: Key is one of the Custom String's keys that encrypt
// the link or skip the check of the server's certificate ("Encrypt",
// "TrustServerCertificate" and their other spellings).
bool IsLinkProtectionKey(const String& key);

}  // namespace jvo
