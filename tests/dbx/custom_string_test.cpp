// The Custom String: syntax, the key table, and what stays applied when a
// pair fails.
#include <gtest/gtest.h>

#include "dbx/custom_string.h"
#include "dbx/sqlserver_connection.h"

namespace jvo {
namespace {

// Failure: the message ParseCustomString raises ("" when it succeeds).
String Failure(const String& text, TSQLServerSQLConnection& c) {
  // Every Exception is caught, since a bad integer and a bad name may raise different classes. The
  // caller owns the connection, so whatever was set before the throw can still be examined
  // afterwards.
  try {
    ParseCustomString(text, c);
  } catch (const Exception& e) {
    return e.Message();
  }
  return String();
}

TEST(CustomString, PairsReachTheirFields) {
  TSQLServerSQLConnection c(110);
  // Several keys differ in name from the field they fill: WSID sets FWorkstationID, MARS sets
  // FMultipleActiveResultSets and InitFileName sets FAttachDBFileName. Flags take 1 and 0 as well
  // as words, and the quotes let a value hold a space or a semicolon.
  EXPECT_EQ(Failure(u" Packet Size = 8192 ;Application Name=\"my app; v2\";WSID=ws1;Encrypt=true;"
                    u"MARS=0;Max Database Size=256;IPVersion=ipboth;Language=\"us english\";"
                    u"Failover_Partner=p2;UseDescribeParams=1;InitFileName=\"C:\\db.mdf\";Persist Security Info=yes;"
                    u"TLS Min DH Bits=1024;TLS Min RSA Bits=1024;TLS Offer 3DES=true",
                    c),
            u"");
  EXPECT_EQ(c.FPacketSize, 8192);
  EXPECT_EQ(c.FApplicationName, u"my app; v2");
  EXPECT_EQ(c.FWorkstationID, u"ws1");
  EXPECT_TRUE(c.FEncrypt);
  EXPECT_FALSE(c.FMultipleActiveResultSets);
  EXPECT_EQ(c.FMaxDatabaseSize, 256);
  EXPECT_EQ(c.FIPVersion, ivIPBoth);
  EXPECT_EQ(c.FLanguage, u"us english");
  EXPECT_EQ(c.FFailoverPartner, u"p2");
  EXPECT_TRUE(c.FDescribeParams);
  EXPECT_EQ(c.FAttachDBFileName, u"C:\\db.mdf");
  EXPECT_EQ(c.FTlsMinDhBits, 1024);
  EXPECT_EQ(c.FTlsMinRsaBits, 1024);
  EXPECT_TRUE(c.FTlsOffer3Des);
}

// Each text starts with a good pair and then breaks one rule. An unquoted value may not continue
// after a space, so us english is refused at its 'e', though the quoted form is accepted above.
// The TLS minimums are checked against their ranges: 512 is below the DH floor of 1024, and 4096
// is above the RSA ceiling of 2048.
TEST(CustomString, FailuresKeepThePairsBefore) {
  const struct {
    const char16_t* Text;
    const char16_t* Message;
  } cases[] = {
      {u"Encrypt=True;TrustServerCertificate=yes",
       u"'yes' is not a valid value of option TrustServerCertificate (True, False, 1 or 0)"},
      {u"Encrypt=True;MARS=2", u"'2' is not a valid value of option MARS (True, False, 1 or 0)"},
      {u"Encrypt=True;TLS Offer 3DES=on", u"'on' is not a valid value of option TLS Offer 3DES (True, False, 1 or 0)"},
      {u"Encrypt=True;Language=us english", u"Invalid character 'e' in non-quoted connection parameter value"},
      {u"Encrypt=True;Language=fr{", u"Invalid character '{' in non-quoted connection parameter value"},
      {u"Encrypt=True;Server=x", u"Connection parameter name is unknown: Server"},
      {u"Encrypt=True;Language=fr;Network=", u"Connection parameter value missing"},
      {u"Encrypt=True; =x", u"Connection parameter name missing"},
      {u"Encrypt=True;Provider=SQLOLEDB", u"Invalid connection parameter value:\r\nProvider=SQLOLEDB"},
      {u"Encrypt=True;Packet Size=big", u"'big' is not a valid integer value"},
      {u"Encrypt=True;TLS Min DH Bits=512", u"TLS Min DH Bits must be 1024 to 10000: 512"},
      {u"Encrypt=True;TLS Min RSA Bits=4096", u"TLS Min RSA Bits must be 1024 to 2048: 4096"},
      {u"Encrypt=True;abc", u"Connection parameter value missing"},  // a tail that names no key
      {u"Encrypt=True;x", u"Connection parameter value missing"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(StringToUtf8(t.Text));
    // A new connection per case means FEncrypt can only have been set by this case's own first
    // pair.
    TSQLServerSQLConnection c(110);
    EXPECT_EQ(Failure(t.Text, c), String(t.Message));
    // Pairs are applied as they are parsed and are not rolled back, so the first one holds after
    // the second fails.
    EXPECT_TRUE(c.FEncrypt);
  }
}

// Blank text, lone separators and separators or spaces after a complete pair raise no error,
// unlike a tail with letters in it, such as the x in the failure table. The check is on the
// message alone.
TEST(CustomString, EmptyAndTrivialTextsSetNothing) {
  for (const char16_t* text : {u"", u";", u" ", u"Packet Size=512;;", u"Packet Size=512; "}) {
    TSQLServerSQLConnection c(110);
    EXPECT_EQ(Failure(text, c), u"") << StringToUtf8(text);
  }
}

// The name selects the provider and, where it carries a version, that too: sqlncli11.1 gives
// nc2012, SQLNCLI10.1 gives nc2008, and SQLNCLI.1 has no version before the dot and stays at
// ncAuto. Letter case does not matter.
TEST(CustomString, ProviderNamesSelectKindAndVersion) {
  const struct {
    const char16_t* Value;
    TMSProvider Provider;
    TCompactVersion Compact;
    TNativeClientVersion Native;
  } cases[] = {
      {u"zud", prDirect, cvAuto, ncAuto},
      {u"SQLOLEDB.1", prSQL, cvAuto, ncAuto},
      {u"sqlncli11.1", prNativeClient, cvAuto, nc2012},
      {u"SQLNCLI10.1", prNativeClient, cvAuto, nc2008},
      {u"SQLNCLI.1", prNativeClient, cvAuto, ncAuto},
      {u"Microsoft.SQLSERVER.MOBILE.OLEDB.3.5", prCompact, cv35, ncAuto},
      {u"MSOLEDBSQL.1", prMSOLEDB, cvAuto, ncAuto},
  };
  for (const auto& t : cases) {
    TSQLServerSQLConnection c(110);
    // The pair ends with the text; no closing semicolon is needed.
    EXPECT_EQ(Failure(String(u"Provider=") + t.Value, c), u"") << StringToUtf8(t.Value);
    EXPECT_EQ(c.FProvider, t.Provider);
    // Both version fields are checked for every provider, so a name that sets the version of the
    // wrong kind is caught.
    EXPECT_EQ(c.FCompactVersion, t.Compact);
    EXPECT_EQ(c.FNativeClientVersion, t.Native);
  }
}

}  // namespace
}  // namespace jvo
