// TSQLServerSQLConnection: the connection object of the SQL Server driver.
// It owns one TMSSQLConnection, keeps the SQL Server settings that arrive as
// driver options or through the Custom String, and hands them to the inner
// connection when it connects. Isolation levels are converted between the
// framework's numbering and TCRIsolationLevel; a level the connection cannot
// honour is refused with status 15, never replaced by another.
//
// Failures of the options: a Custom String that does not parse or apply
// gives status 9 and keeps its message (the exports fail the connect on it);
// the pairs before the bad one stay applied. Conversion errors of integer
// options leave SetOption as exceptions. The rows of the shared option
// table that ask for protection this driver gives another way (SSLMode
// other than disable, allow or prefer; SSLCACert, SSLCert, SSLKey,
// EncryptionKey, NewEncryptionKey with a value) give status 9 with a
// message naming what the driver uses instead; the other rows of that
// table that no SQL Server setting reads are taken without effect.
#pragma once

#include <cstdint>
#include <vector>

#include "dbx/dbx_object.h"
#include "transport/cr_vio_socket.h"
#include "zud/mssql_connection.h"

namespace jvo {

enum TOSAuthentication : uint8_t { auUnknown = 0, auTrue = 1, auFalse = 2 };
enum TRequiredFields : uint8_t { rfNone = 0, rfNonAutoInc = 1, rfRequired = 2 };

// The source unit named by this object's assertion failures.
inline constexpr const char16_t* kDbxJvoUnit = u"Dbx\\SqlServer\\Source\\dbxjvo";

// The framework's isolation levels to the connection's and back; a level
// without a counterpart raises EDBXError with status 15.
TCRIsolationLevel ConvertDBXIsoLevelToQorm(int64_t level);
uint8_t ConvertQormIsoLevelToDBX(TCRIsolationLevel level);

// ParseIPVersion: "IPBoth" 2, "IPv6" 1 (ASCII case ignored), else 0.
TIPVersion ParseIPVersion(const String& text);

class TSQLServerSQLConnection : public TCRSQLConnection {
 public:
  explicit TSQLServerSQLConnection(int32_t ideVer);
  ~TSQLServerSQLConnection() override;

  uint16_t HandleException(const Exception& e) override;
  TCRConnection* CreateInternalConnection() override;
  TTrelvinClient* CreateTrelvinClient() override { return new TMSTrelvinClient; }
  bool SupportsParameterMetaData() override { return true; }
  // getSQLCommand: a new TSQLServerSQLCommand, owned by the caller.
  TCRSQLObject* getSQLCommand() override;
  // getSQLMetaData: a new TSQLServerSQLMetaData, owned by the caller.
  TCRSQLObject* getSQLMetaData() override;
  // NeedReconnect: with the Reconnect option on, a server error of class 20
  // or more (after which the server ends the session) logs in again, at
  // most three times, unless a transaction was open: one the host began
  // and has not ended, or one the server reported open on the session
  // (BEGIN TRANSACTION in SQL too). A link that broke otherwise (a server
  // restart, an answer cut short) is not logged in again. A new login goes
  // to the trace callback as a connect line (category 16) before it starts.
  void NeedReconnect(const Exception& e, bool& fail, bool& reconnect, int32_t attempt) override;
  void FreeReplacedLinks() override;
  TTransactionEnd ServerTransactionEnd(String& text, TCheckFor caller) override;
  // CallLimit: the connection's time-out as the transaction call's
  // deadline on its link (TLinkCallDeadline); none without a link.
  std::unique_ptr<TCallLimit> CallLimit() override;
  // StatementLimit: the Command Timeout as the statement's one limit on the
  // link (TLinkStatementClock).
  std::unique_ptr<TCallLimit> StatementLimit() override;
  // connect: Database is "server/database" (or the database alone when a
  // host name was given); see the .cpp.
  uint16_t connect(const char16_t* database, const char16_t* user, const char16_t* password) override;
  uint16_t disconnect() override;
  void EndServerSession() override;
  uint16_t SetOption(int32_t code, intptr_t value) override;
  uint16_t GetOption(int32_t code, void* buffer, int32_t capacity, uint16_t* length) override;
  void SaveIsolationLevel(const TTransactionDesc* desc) override;
  void RestoreIsolationLevel(const TTransactionDesc* desc) override;

  void SetProvider(TMSProvider value) { FProvider = value; }
  void SetCompactVersion(TCompactVersion value) { FCompactVersion = value; }
  void SetNativeClientVersion(TNativeClientVersion value) { FNativeClientVersion = value; }
  TMSSQLConnection* GetMSConnection() const { return static_cast<TMSSQLConnection*>(FConnection.get()); }

  String FHostName;
  bool FParamPrefix = false;
  int32_t FCommandTimeout = 0;
  TOSAuthentication FOSAuthentication = auUnknown;
  int32_t FPort = 1433;
  bool FEncrypt = false;
  bool FAutoTranslate = true;
  int32_t FPacketSize = 4096;
  String FLanguage;
  String FNetworkLibrary;
  String FApplicationName;
  String FWorkstationID;
  TMSProvider FProvider = prAuto;
  TIPVersion FIPVersion = ivIPv4;
  TCompactVersion FCompactVersion = cvAuto;
  TNativeClientVersion FNativeClientVersion = ncAuto;
  String FFailoverPartner;
  bool FMultipleActiveResultSets = false;
  int32_t FMaxDatabaseSize = 128;
  bool FTrustServerCertificate = false;
  int32_t FTlsMinDhBits = 2048;
  int32_t FTlsMinRsaBits = 2048;
  bool FTlsOffer3Des = false;
  String FAttachDBFileName;
  bool FUseUnicode = true;
  TRequiredFields FRequiredFields = rfNone;
  TCRIsolationLevel FOldIsoLevel = ilReadCommitted;
  int32_t FBCDPrecision = 14;
  int32_t FBCDScale = 4;
  bool FDescribeParams = false;
  // The first metadata object made on this connection (its cursor follows
  // EnableBCD and BCDPrecision), and every live one (let go of when the
  // connection goes first).
  class TSQLServerSQLMetaData* FMetaData = nullptr;
  std::vector<class TSQLServerSQLMetaData*> FMetaDataObjects;

 private:
  // RefuseProtectionOption: status 9 with the message for Option.
  uint16_t RefuseProtectionOption(const String& option);

  // ApplySettings: the settings to the inner connection, in a fixed order.
  void ApplySettings(bool serverAuthentication);
  void SetBCDPrecision(const String& text);
  TCRTransaction* InnerTransaction() { return FConnection->GetInternalTransaction(); }
  // DoInfoMessage: a server message of class 10 or below (PRINT, an
  // informational RAISERROR) goes to the framework's trace callback as a
  // miscellaneous line (category 128), when one is installed.
  void DoInfoMessage(const Exception& e);
};

}  // namespace jvo
