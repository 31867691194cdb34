/*
 * Turns one driver option, given as a name and a text, into an option code and a typed value.
 * ParseDriverOption walks kOptionTable from the top and stops at the first row that Matches
 * accepts; the row's type then decides whether the text is kept as it is, parsed as an integer,
 * read as a flag or handed to the row's own converter. Unreadable integers, flags and isolation
 * levels leave as EConvertError, while a name without a row simply ends with code 0. The table is
 * constant and there is no other state, so calls do not depend on each other.
 */
#include "dbx/dbx_options.h"

#include <iterator>

#include "rtl/exception.h"
#include "rtl/format.h"
#include "rtl/ustring.h"

namespace jvo {

// Case and outer blanks are dropped before comparing, so " SnapShot " gives 4. The results are 0,
// 1, 2 and 4; 3 is not produced. The error quotes the text as the caller wrote it, not the folded
// copy.
int32_t ConvertTransIsolation(const String& value) {
  const String v = LowerCase(Trim(value));
  if (v == u"repeatableread") return 1;
  if (v == u"dirtyread") return 2;
  if (v == u"snapshot") return 4;
  // A level that is not one of these must not connect at another one: an
  // empty text and "ReadCommitted" are read committed, a typo fails.
  if (v.empty() || v == u"readcommitted") return 0;
  throw EConvertError(Format(u"'%s' is not a valid value of option TransIsolation "
                             u"(ReadCommitted, RepeatableRead, DirtyRead or Snapshot)",
                             value));
}

// The name serves the error message only. ParseDriverOption passes the row's name, so the message
// shows the table's spelling even if the caller wrote the option in another case.
bool ReadBooleanOption(const String& name, const String& value) {
  const String v = UpperCase(Trim(value));
  if (v == u"TRUE" || v == u"1") return true;
  if (v == u"FALSE" || v == u"0") return false;
  throw EConvertError(Format(u"'%s' is not a valid value of option %s (True, False, 1 or 0)", value, name));
}

// The result is the position in names, so the order of that list is part of the contract: "AES256"
// becomes "aes256" and gives 4. Moving an entry changes the number that callers receive.
int32_t ConvertEncryptionAlgorithm(const String& value) {
  const String v = LowerCase(value);
  static const char16_t* const names[] = {u"tripledes", u"blowfish", u"aes128", u"aes192",
                                          u"aes256",    u"cast128",  u"rc4"};
  // The bound is the length of names, and the fallback below is the same number, one past the last
  // index. A name added to the list needs both raised together.
  for (int32_t i = 0; i < 7; ++i)
    if (v == names[i]) return i;
  return 7;  // "default" and every other text
}

namespace {

constexpr TOptionType S = otString, I = otInteger, B = otBoolean, C = otCustom;

// Columns are name, type, code, partial match and converter. Order counts, because the first
// matching row wins: the partial TransIsolation row also takes longer names that contain it,
// unless an earlier row has matched. Two spellings may share a code, as "CommandTimeout" and
// "Command Timeout" do with 306. An otCustom row must carry a converter, since it is called
// without a check.
const TOption kOptionTable[] = {
    {u"HostName", S, 10, false, nullptr},
    {u"RoleName", S, 3, false, nullptr},
    {u"WaitOnLocks", B, 4, false, nullptr},
    {u"CommitRetain", B, 5, false, nullptr},
    {u"AutoCommit", B, 0, false, nullptr},
    {u"BlockingMode", B, 1, false, nullptr},
    {u"ServerCharSet", S, 15, false, nullptr},
    {u"TransIsolation", C, 6, true, &ConvertTransIsolation},
    {u"SqlDialect", I, 16, false, nullptr},
    {u"OS Authentication", B, 20, false, nullptr},
    {u"Server Port", S, 23, false, nullptr},
    {u"Multiple Transaction", B, 22, false, nullptr},
    {u"Trim Char", B, 25, false, nullptr},
    {u"Custom String", S, 31, false, nullptr},
    {u"Connection Timeout", I, 32, false, nullptr},
    {u"VendorLib", S, 104, false, nullptr},
    {u"VendorLibOSx", S, 105, false, nullptr},
    {u"LongStrings", B, 101, false, nullptr},
    {u"EnableBCD", B, 102, false, nullptr},
    {u"Reconnect", B, 106, false, nullptr},
    {u"TrelvinHost", S, 107, false, nullptr},
    {u"TrelvinPort", I, 108, false, nullptr},
    {u"EnableLargeint", B, 109, false, nullptr},
    {u"IPVersion", S, 110, false, nullptr},
    {u"InternalName", S, 201, false, nullptr},
    {u"UseQuoteChar", B, 202, false, nullptr},
    {u"FetchAll", B, 301, false, nullptr},
    {u"CharLength", I, 203, false, nullptr},
    {u"Prepared", B, 302, false, nullptr},
    {u"ParamPrefix", B, 303, false, nullptr},
    {u"TrimFixedChar", B, 103, false, nullptr},
    {u"TrimVarChar", B, 111, false, nullptr},
    {u"Charset", S, 204, false, nullptr},
    {u"IntegerPrecision", I, 205, false, nullptr},
    {u"SmallIntPrecision", I, 206, false, nullptr},
    {u"FloatPrecision", I, 207, false, nullptr},
    {u"BCDPrecision", S, 208, false, nullptr},
    {u"UnknownNumberScale", I, 217, false, nullptr},
    {u"EnableBoolean", B, 304, false, nullptr},
    {u"UseUnicode", B, 209, false, nullptr},
    {u"UseUnicodeMemo", B, 210, false, nullptr},
    {u"UnicodeEnvironment", B, 211, false, nullptr},
    {u"UseDateParams", B, 212, false, nullptr},
    {u"ClobAsWideMemo", B, 213, false, nullptr},
    {u"UnicodeClobParams", B, 214, false, nullptr},
    {u"HomeName", S, 215, false, nullptr},
    {u"UnicodeAsNational", B, 216, false, nullptr},
    {u"CommandTimeout", I, 306, false, nullptr},
    {u"Command Timeout", I, 306, false, nullptr},
    {u"RequiredFields", S, 307, false, nullptr},
    {u"OptimizedNumerics", B, 401, false, nullptr},
    {u"BooleanDomainFields", B, 402, false, nullptr},
    {u"LockTimeout", I, 403, false, nullptr},
    {u"ForceUsingDefaultPort", B, 404, false, nullptr},
    {u"ForceUnloadClientLibrary", B, 405, false, nullptr},
    {u"WireCompression", B, 406, false, nullptr},
    {u"SchemaName", S, 28, false, nullptr},
    {u"OIDAsLargeObject", B, 501, false, nullptr},
    {u"ExtendedFieldsInfo", B, 502, false, nullptr},
    {u"UnknownAsString", B, 503, false, nullptr},
    {u"SSLMode", S, 504, false, nullptr},
    {u"SSLCACert", S, 505, false, nullptr},
    {u"SSLCert", S, 506, false, nullptr},
    {u"SSLKey", S, 507, false, nullptr},
    {u"SSLCipherList", S, 508, false, nullptr},
    {u"UnpreparedExecute", B, 509, false, nullptr},
    {u"DetectParamTypes", B, 510, false, nullptr},
    {u"CursorWithHold", B, 511, false, nullptr},
    {u"SkipTransError", B, 512, false, nullptr},
    {u"ProtocolVersion", S, 513, false, nullptr},
    {u"ApplicationName", S, 514, false, nullptr},
    {u"UuidWithBraces", B, 515, false, nullptr},
    {u"ASCIIDataBase", B, 601, false, nullptr},
    {u"BusyTimeout", I, 602, false, nullptr},
    {u"EnableSharedCache", B, 603, false, nullptr},
    {u"EncryptionKey", S, 604, false, nullptr},
    {u"NewEncryptionKey", S, 605, false, nullptr},
    {u"ReadUncommitted", B, 606, false, nullptr},
    {u"DeferredBlobRead", B, 607, false, nullptr},
    {u"DeferredArrayRead", B, 608, false, nullptr},
    {u"Direct", B, 609, false, nullptr},
    {u"ForceCreateDatabase", B, 610, false, nullptr},
    {u"EncryptionAlgorithm", C, 611, false, &ConvertEncryptionAlgorithm},
    {u"ForeignKeys", B, 612, false, nullptr},
    {u"DateFormat", S, 613, false, nullptr},
    {u"TimeFormat", S, 614, false, nullptr},
    {u"EnableLoadExtension", B, 615, false, nullptr},
    {u"NullForZeroVetraDate", B, 112, false, nullptr},
    {u"AttachDBFileName", S, 311, false, nullptr},
    {u"UseDescribeParams", B, 312, false, nullptr},
};
// Stops the build when a row is added or dropped without the count being changed here; the header
// states the same number.
static_assert(std::size(kOptionTable) == 90, "the option table has 90 rows");

// The partial test asks whether the given name contains the row's name, not the other way round:
// "My TransIsolation" matches, "Trans" does not.
bool Matches(const TOption& row, const String& name) {
  if (row.PartialCompare) return name.find(row.Name) != String::npos;
  return SameText(name, row.Name);
}

}  // namespace

// Hands out the static table itself, not a copy: the caller must not free it, and count is the
// only bound for walking it.
const TOption* OptionTableRows(size_t& count) {
  count = std::size(kOptionTable);
  return kOptionTable;
}

// Both outputs are reset before the search, so nothing of an earlier option survives a miss. For
// example "waitonlocks" with " true " finds the WaitOnLocks row and gives code 4 and Number 1.
void ParseDriverOption(const String& name, const String& value, int32_t& code, TOptionValue& result) {
  result = TOptionValue();
  code = 0;
  for (const TOption& row : kOptionTable) {
    if (!Matches(row, name)) continue;
    switch (row.OptionType) {
      case otString:
        result.IsText = true;
        result.Text = value;
        break;
      case otInteger: result.Number = StrToInt(Trim(value)); break;
      case otBoolean: result.Number = ReadBooleanOption(row.Name, value) ? 1 : 0; break;
      case otCustom: result.Number = row.ConvertValueFunc(value); break;
    }
    // Set only after the value has been converted, so when a conversion throws, code is still 0.
    code = row.OptionID;
    return;
  }
}

}  // namespace jvo
