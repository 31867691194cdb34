/*
 * Turns the text of a Custom String into settings of one SQL Server connection. ParseCustomString
 * cuts the text into pairs from left to right, checks the unquoted characters, strips the quotes
 * and hands each pair to SetCustomParam, which picks the field by key and converts the value. A
 * pair is stored before the next one is read, so order matters: a later pair overwrites an earlier
 * one for the same setting.
 */
#include "dbx/custom_string.h"

#include "dbx/dbx_options.h"
#include "dbx/sqlserver_connection.h"
#include "rtl/format.h"

namespace jvo {

namespace {

// A character a value may hold outside quotes.
bool IsPlainValueChar(char16_t c) {
  // The span '!' to '9' takes in the digits, comma, dot, '-' and '/'. The characters ':', ';',
  // '<', '=', '>' and '?' lie between '9' and '@' and stay outside, so tcp:host fails at ':'
  // unless it is quoted.
  return (c >= u'!' && c <= u'9') || (c >= u'@' && c <= u'Z') || c == u'\\' || c == u'_' || (c >= u'a' && c <= u'z');
}

[[noreturn]] void RaiseInvalidChar(char16_t c) {
  throw Exception(Format(u"Invalid character '%s' in non-quoted connection parameter value", String(1, c)));
}

bool IsAnyOf(const String& key, std::initializer_list<const char16_t*> names) {
  for (const char16_t* n : names)
    if (SameText(key, n)) return true;
  return false;
}

// A tail after the last pair that holds nothing but blanks and ';'.
bool IsEmptyTail(StringView tail) {
  for (char16_t c : tail)
    if (c > 0x20 && c != u';') return false;
  return true;
}

// The keys of the settings that protect the link.
const std::initializer_list<const char16_t*> kEncryptKeys = {u"Use Encryption for Data", u"Encryption", u"Encrypt"};
const std::initializer_list<const char16_t*> kTrustKeys = {u"TrustServerCertificate", u"Trust Server Certificate"};

int32_t IntegerText(const String& value) { return StrToInt(Trim(value)); }

void SetProviderName(const String& key, const String& value, TSQLServerSQLConnection& c) {
  const String name = UpperCase(value);
  struct TRow {
    const char16_t* Name;
    TMSProvider Provider;
    uint8_t Version;  // compact or native-client version
  };
  // The upper-cased value is compared with these names exactly, so a row added here must be
  // written in capitals or it cannot match.
  static const TRow rows[] = {
      {u"SQLOLEDB.1", prSQL, 0},
      {u"SQLNCLI.1", prNativeClient, 0},
      {u"SQLNCLI10.1", prNativeClient, nc2008},
      {u"SQLNCLI11.1", prNativeClient, nc2012},
      {u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.0", prCompact, cv30},
      {u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.3.5", prCompact, cv35},
      {u"MICROSOFT.SQLSERVER.MOBILE.OLEDB.4.0", prCompact, cv40},
      {u"ZUD", prDirect, 0},
      {u"MSOLEDBSQL.1", prMSOLEDB, 0},
  };
  for (const TRow& r : rows) {
    if (name != r.Name) continue;
    c.FProvider = r.Provider;
    if (r.Provider == prCompact) {
      c.FCompactVersion = TCompactVersion(r.Version);
    } else if (r.Provider == prNativeClient) {
      // A row with version 0 names no release: an nc2005 set earlier stays and anything else
      // becomes ncAuto, so SQLNCLI.1 after SQLNCLI11.1 turns nc2012 into ncAuto.
      if (r.Version != 0) c.FNativeClientVersion = TNativeClientVersion(r.Version);
      else c.FNativeClientVersion = c.FNativeClientVersion == nc2005 ? nc2005 : ncAuto;
    }
    return;
  }
  throw EConnectionStringError(Format(u"Invalid connection parameter value:\r\n%s=%s", key, value));
}

}  // namespace

// Spellings are compared without regard to case, and the first matching branch ends the search. A
// value is converted before it is assigned, so a conversion that throws leaves the field as it
// was.
void SetCustomParam(const String& key, const String& value, TSQLServerSQLConnection& c) {
  if (IsAnyOf(key, {u"IPVersion"})) {
    c.FIPVersion = ParseIPVersion(value);
  } else if (IsAnyOf(key, {u"Provider"})) {
    SetProviderName(key, value, c);
  } else if (IsAnyOf(key, kEncryptKeys)) {
    c.FEncrypt = ReadBooleanOption(key, value);
  } else if (IsAnyOf(key, {u"AutoTranslate", u"Auto Translate"})) {
    c.FAutoTranslate = ReadBooleanOption(key, value);
  } else if (IsAnyOf(key, {u"Packet Size", u"PacketSize"})) {
    c.FPacketSize = IntegerText(value);
  } else if (IsAnyOf(key, {u"Current Language", u"Language"})) {
    c.FLanguage = value;
  } else if (IsAnyOf(key, {u"Network Library", u"Network", u"NetworkLibrary", u"NetLibrary"})) {
    c.FNetworkLibrary = value;
  } else if (IsAnyOf(key, {u"ApplicationName", u"Application Name", u"AppName"})) {
    c.FApplicationName = value;
  } else if (IsAnyOf(key, {u"WorkstationID", u"Workstation ID", u"WSID"})) {
    c.FWorkstationID = value;
  } else if (IsAnyOf(key, {u"AttachDBFileName", u"InitialFileName", u"InitFileName"})) {
    c.FAttachDBFileName = value;
  } else if (IsAnyOf(key, {u"MultipleActiveResultSets", u"Multiple Active Result Sets", u"MARS Connection",
                           u"MARS"})) {
    c.FMultipleActiveResultSets = ReadBooleanOption(key, value);
  } else if (IsAnyOf(key, {u"Max Database Size", u"MaxDatabaseSize"})) {
    c.FMaxDatabaseSize = IntegerText(value);
  } else if (IsAnyOf(key, kTrustKeys)) {
    c.FTrustServerCertificate = ReadBooleanOption(key, value);
  } else if (IsAnyOf(key, {u"TlsMinDhBits", u"TLS Min DH Bits"})) {
    // Down to 1024 for old servers whose DHE groups are that small.
    const int32_t bits = IntegerText(value);
    // Both limits are allowed values. The test runs before the store, so 1023 throws and the
    // earlier minimum stays in force.
    if (bits < 1024 || bits > 10000) throw Exception(Format(u"TLS Min DH Bits must be 1024 to 10000: %s", value));
    c.FTlsMinDhBits = bits;
  } else if (IsAnyOf(key, {u"TlsMinRsaBits", u"TLS Min RSA Bits"})) {
    // Down to 1024 for old servers whose RSA keys are that small.
    const int32_t bits = IntegerText(value);
    if (bits < 1024 || bits > 2048) throw Exception(Format(u"TLS Min RSA Bits must be 1024 to 2048: %s", value));
    c.FTlsMinRsaBits = bits;
  } else if (IsAnyOf(key, {u"TlsOffer3Des", u"TLS Offer 3DES"})) {
    c.FTlsOffer3Des = ReadBooleanOption(key, value);
  } else if (IsAnyOf(key, {u"FailoverPartner", u"Failover Partner", u"Failover_Partner"})) {
    c.FFailoverPartner = value;
  } else if (IsAnyOf(key, {u"UseDescribeParams"})) {
    c.FDescribeParams = ReadBooleanOption(key, value);
  } else if (IsAnyOf(key, {u"Persist Security Info", u"Use Procedure for Prepare", u"Asynchronous Connection",
                           u"Client Failover", u"Tag with column collation when possible"})) {
    // accepted and ignored
  } else {
    throw Exception(Format(u"Connection parameter name is unknown: %s", key));
  }
}

// Uses the same two lists as SetCustomParam, so a spelling added to either list is both applied
// there and recognised here.
bool IsLinkProtectionKey(const String& key) { return IsAnyOf(key, kEncryptKeys) || IsAnyOf(key, kTrustKeys); }

void ParseCustomString(const String& text, TSQLServerSQLConnection& connection) {
  const size_t length = text.size();
  size_t start = 0;  // the first unit of the next pair
  // A single unit left over skips the loop and is judged after it. "A=1;" ends with start at 4,
  // its length, so nothing is left to judge.
  while (start + 1 < length) {
    const size_t eq = text.find(u'=', start);
    if (eq == String::npos) {
      // A tail that names no key for its value cannot be applied.
      if (!IsEmptyTail(StringView(text).substr(start))) throw Exception(u"Connection parameter value missing");
      return;
    }
    const String key = Trim(StringView(text).substr(start, eq - start));
    if (key.empty()) throw Exception(u"Connection parameter name missing");
    bool inQuotes = false, seenChar = false, blankAfterChar = false;
    size_t end = length;  // the ';' that ends the value, or the end
    for (size_t p = eq + 1; p < length; ++p) {
      const char16_t c = text[p];
      // The quote is tested first: it also lies in the '!' to '9' span, and a ';' between quotes
      // must not end the value.
      if (c == u'"') {
        inQuotes = !inQuotes;
        continue;
      }
      if (inQuotes) continue;
      if (c == u';') {
        end = p;
        break;
      }
      if (c <= 0x20) {
        if (seenChar) blankAfterChar = true;
      } else if (IsPlainValueChar(c)) {
        // Blanks may surround a word but not split it: " sa " passes, while "New York" fails on
        // 'Y'.
        if (blankAfterChar) RaiseInvalidChar(c);
        seenChar = true;
      } else {
        RaiseInvalidChar(c);
      }
    }
    String value = Trim(StringView(text).substr(eq + 1, end - eq - 1));
    // This test comes before the quotes are taken off, so Language="" passes it and stores an
    // empty text.
    if (value.empty()) throw Exception(u"Connection parameter value missing");
    // The size test keeps a lone quote from counting as both ends, where size() - 2 would wrap
    // round to a huge length.
    if (value.size() >= 2 && value.front() == u'"' && value.back() == u'"')
      value = Trim(StringView(value).substr(1, value.size() - 2));
    SetCustomParam(key, value, connection);
    // When the value ran to the end of the text, start becomes length + 1. The tail test below
    // therefore compares start with length before it calls substr.
    start = end + 1;
  }
  if (start < length && !IsEmptyTail(StringView(text).substr(start)))
    throw Exception(u"Connection parameter value missing");  // a one-unit tail that names no key
}

}  // namespace jvo
