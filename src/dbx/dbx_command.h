// TCRSQLCommand: one SQL statement from preparation to execution, and the
// moves of parameter values between the framework's typed buffers and the
// parameter descriptors of the statement's data-access command. The
// command owns one cursor; the cursor's record set owns the data-access
// command whose parameter list this object fills and reads.
//
// Parameters are numbered from 1 in setParameter / getParameter and from 0
// in GetParameterType. Buffers read: their layout follows the framework type
// (see dbexpjvo40.h). Buffers written by GetParamValue: never more than the
// buffer length given (the parameter's declared size), a terminator
// included.
#pragma once

#include <cstdint>
#include <memory>

#include "access/param_desc.h"
#include "dbx/dbx_cursor.h"
#include "rtl/bcd.h"

namespace jvo {

class TCRCommand;

// Command option codes (SetOption / GetOption).
constexpr int32_t eCommRowsetSize = 0, eCommParamCount = 4, eCommStoredProc = 7;

class TCRSQLCommand : public TCRSQLObject {
 public:
  explicit TCRSQLCommand(TCRSQLConnection* connection);
  ~TCRSQLCommand() override;

  // Init: creates the cursor and configures its record set (the part of
  // construction that calls overrides).
  virtual void Init();
  virtual TCRSQLCursor* CreateCursor(TCRSQLConnection*) { return nullptr; }
  virtual uint16_t SetParamValue(TParamDesc* param, uint16_t fldType, uint16_t subType, int32_t precision,
                                 int32_t scale, int32_t length, const void* buffer);
  virtual uint16_t GetParamValue(TParamDesc* param, int32_t bufferLength, void* buffer, uint16_t dataType);
  virtual uint16_t SetOption(int32_t code, int32_t value);
  virtual uint16_t GetOption(int32_t code, void* buffer, int32_t capacity, int16_t* length);
  virtual uint16_t setParameter(uint16_t number, uint16_t childPosition, uint8_t direction, uint16_t fldType,
                                uint16_t subType, int32_t precision, int32_t scale, int32_t length,
                                const void* buffer, int32_t isNull);
  virtual uint16_t getParameter(uint16_t number, uint16_t childPosition, void* buffer, int32_t bufferLength,
                                int32_t* isNull, uint16_t dataType);
  virtual uint16_t prepare(const String& sql, uint16_t paramCount);
  virtual uint16_t execute(TCRSQLCursor** cursor);
  virtual uint16_t getNextCursor(TCRSQLCursor** cursor);
  // getRowsAffected: the count of the last statement (64-bit).
  virtual uint16_t getRowsAffected(int64_t* rows);
  virtual uint16_t close();

  // ParamToString: the type name and value text of a parameter in the
  // execute trace.
  virtual void ParamToString(TParamDesc& param, String& typeName, String& valueText);

  int32_t GetParameterCount();
  uint16_t GetParameterType(int32_t number, int64_t* fldType, int64_t* subType, int64_t* size, int64_t* precision,
                            int64_t* scale, int32_t* isNull);
  uint16_t ExecuteImmediate(const String& sql, TCRSQLCursor** cursor);

  const String& GetErrorText() const override;
  void SetErrorText(const String& message) override;
  const TServerError& GetServerError() const override;
  void SetServerError(const TServerError& error) override;

  TParamDescs& Params();
  TCRCommand* DataCommand();
  bool IsStoredProcCall() const { return FSQLCursor != nullptr && FSQLCursor->FIsStoredProc; }

  // SetParamNull: the parameter and its value become null.
  static void SetParamNull(TParamDesc* param);
  // ReadParamBcd: the packed decimal of a parameter value buffer into Bcd;
  // precision and scale become its own when both are 0. A record of
  // precision 0 is zero (never a null). True.
  static bool ReadParamBcd(TParamDesc* param, const void* buffer, int32_t& precision, int32_t& scale, TBcd& Bcd);

  TCRSQLConnection* FSQLConnection;
  std::unique_ptr<TCRSQLCursor> FSQLCursor;
};

// ExecuteTraced: the cursor's Execute inside the execute trace of its
// connection (a start event with the statement and its parameters, then the
// end with the rows affected, or the failed end with the message). Nothing
// is reported while the connection has no trace callback.
uint16_t ExecuteTraced(TCRSQLCursor* cursor, TParamDescs* params, const TParamToString& toString, bool& noResult);

// TrimStatement: the text without leading and trailing characters below
// U+0021; with keepLineBreaks (statement text, not a procedure's name) the
// line breaks among the leading ones stay in front of it, so the server's
// line numbers are those of the text as written (a call escape "{...}"
// excepted: it is trimmed whole).
String TrimStatement(const String& text, bool keepLineBreaks);

}  // namespace jvo
