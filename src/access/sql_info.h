// TSQLInfo: the rules of one SQL dialect that the access layer needs without
// a server: identifier quotes and letter case, quoting, unquoting and
// normalising (dotted) names, splitting object names, and reading the table
// list of a FROM clause and the column list of a select list.
// TCRTablesInfo / TCRTableInfo: the tables of a query with indexes by name
// and alias. TCRColumnsInfo / TCRColumnInfo: the columns of a select list.
//
// Quoting doubles every closing quote character inside the name, so that a
// name can never end the quoted identifier early ("a""b"; in a bracket
// dialect a]]b); UnQuote undoes it.
//
// Class references: TSQLInfoClass (virtual constructor taking the lexer
// class, which may be null) and TCRTableInfoClass (virtual constructor taking
// the owner list). A dialect declares its class with JVO_CLASS_META and its
// own reference type. Objects are used by one thread at a time; the global
// DefaultSQLInfo is only read.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/cr_object_list.h"
#include "lexer/sql_parser.h"
#include "rtl/classinfo.h"
#include "rtl/ustring.h"

namespace jvo {

class TSQLInfo;
class TCRTableInfo;
class TCRTablesInfo;
class TCRColumnsInfo;

struct TSQLObjectInfo {
  String Name;
  String Schema;
  String Catalog;
  String DBLink;
  String Synonym;
  uint8_t Flag = 0;
};

enum TIdentCase : uint8_t { icUpper, icLower, icMixed, icMixedCaseSensitive };

class TSQLInfoClass : public TClassInfo {
 public:
  using TClassInfo::TClassInfo;
  virtual TSQLInfo* Create(const TSQLParserClass* parserClass) const;
};

template <class T, class Base = TSQLInfoClass>
class TSQLInfoMeta : public Base {
 public:
  using Base::Base;
  TSQLInfo* Create(const TSQLParserClass* parserClass) const override { return new T(parserClass); }
};

class TSQLInfo : public TObject {
  JVO_CLASS_META(TSQLInfo, TObject, TSQLInfoClass)
 public:
  explicit TSQLInfo(const TSQLParserClass* parserClass) : FParserClass(parserClass) {}
  ~TSQLInfo() override = default;

  virtual void AdjustColumnToken(TSQLParser* parser, int32_t& code, String& st) { (void)parser, (void)code, (void)st; }
  virtual bool FirstCharQuotesNeed(char16_t ch, TIdentCase identCase) const;
  virtual bool NextCharQuotesNeed(char16_t ch, TIdentCase identCase) const;
  virtual bool TableAliasAsAllowed() const { return true; }
  virtual bool TablePrefixLexemAllowed() const { return false; }
  virtual void ParseTableNameTail(TSQLParser* parser, int32_t& code, String& st, String& tableName) {
    (void)parser, (void)code, (void)st, (void)tableName;
  }

  virtual char16_t LeftQuote() const { return u'"'; }
  virtual char16_t RightQuote() const { return u'"'; }
  virtual TIdentCase IdentCase() const { return icMixed; }
  virtual bool ParamQuoteAllowed() const { return true; }
  virtual char16_t ProcedureOverloadSeparator() const { return u':'; }
  virtual bool IsCursorSQLType(int32_t code) const { (void)code; return false; }
  virtual bool DetectReturningSQLType() const { return false; }

  // Quote: value when it is already quoted, else left + value (with every
  // right quote character doubled) + right.
  virtual String Quote(const String& value, char16_t leftQuote, char16_t rightQuote) const;
  // UnQuote: a quoted value without its quotes, doubled right quotes
  // collapsed; other values unchanged.
  virtual String UnQuote(const String& value) const;
  virtual bool IsQuoted(const String& value) const;
  virtual bool QuotesNeeded(const String& value) const;
  virtual String NormalizeName(const String& value, bool quoteNames, bool unQuoteNames) const;
  virtual String NormalizeName(const String& value, char16_t leftQuote, char16_t rightQuote, bool quoteNames,
                               bool unQuoteNames) const;
  // NormalizePart: one part of a name as NormalizeName writes it.
  String NormalizePart(const String& value, char16_t leftQuote, char16_t rightQuote, bool quoteNames,
                       bool unQuoteNames) const;
  virtual void SplitObjectName(const String& name, TSQLObjectInfo& info) const;
  virtual void ParseTablesInfo(const String& sql, TCRTablesInfo* tablesInfo);
  virtual void ParseColumnsInfo(const String& sql, TCRColumnsInfo* columnsInfo);
  virtual String NamesFromList(const std::vector<String>& list, bool normalizedName, const String& delimiter) const;
  virtual void NamesToList(const String& value, std::vector<String>& list, bool normalizedName) const;

  String Quote(const String& value) const { return Quote(value, LeftQuote(), RightQuote()); }
  String QuoteIfNeed(const String& value) const { return QuotesNeeded(value) ? Quote(value) : value; }
  static String ToStringConst(const String& value);

  const TSQLParserClass* ParserClass() const { return FParserClass; }

 protected:
  void ParseFromList(TSQLParser* parser, TCRTablesInfo* tablesInfo, int32_t& code, String& st, bool inBrackets);
  const TSQLParserClass* FParserClass;
};

// DefaultSQLInfo: the dialect-neutral object without a lexer class, created
// when the library loads.
TSQLInfo* DefaultSQLInfo();

class TCRTableInfoClass : public TClassInfo {
 public:
  using TClassInfo::TClassInfo;
  virtual TCRTableInfo* Create(TCRTablesInfo* owner) const;
};

template <class T, class Base = TCRTableInfoClass>
class TCRTableInfoMeta : public Base {
 public:
  using Base::Base;
  TCRTableInfo* Create(TCRTablesInfo* owner) const override { return new T(owner); }
};

class TCRTableInfo : public TObject {
  JVO_CLASS_META(TCRTableInfo, TObject, TCRTableInfoClass)
 public:
  explicit TCRTableInfo(TCRTablesInfo* owner) : FOwner(owner) {}
  ~TCRTableInfo() override = default;

  virtual String GetTableNameFull() const { return FTableName; }
  virtual void Changed() {}

  const String& TableName() const { return FTableName; }
  const String& TableAlias() const { return FTableAlias; }
  // SetTableName / SetTableAlias: rebuild the owner's index.
  void SetTableName(const String& value);
  void SetTableAlias(const String& value);
  int32_t Index() const { return FIndex; }

  TCRTablesInfo* FOwner;
  int32_t FIndex = -1;
  String FTableName;
  String FTableAlias;
  bool FIsView = false;
};

class TCRTablesInfo {
 public:
  explicit TCRTablesInfo(const TCRTableInfoClass* tableInfoClass);
  virtual ~TCRTablesInfo();
  TCRTablesInfo(const TCRTablesInfo&) = delete;
  TCRTablesInfo& operator=(const TCRTablesInfo&) = delete;

  virtual void BeginUpdate() { ++FUpdateCount; }
  virtual void EndUpdate();

  TCRTableInfo* Add();
  void Clear();
  TCRTableInfo* FindByName(const String& name) const;
  int IndexOf(const TCRTableInfo* item) const;
  int IndexByName(const String& name) const;
  int IndexByAlias(const String& alias) const;
  TCRTableInfo* FindByNameAndAlias(const String& name, const String& alias) const;
  // GetItem: outside 0..Count-1 raises "List index out of bounds (%d)".
  TCRTableInfo* GetItem(int index) const;
  // SetItem: replaces the entry (the old one is not freed, the indexes are
  // not rebuilt).
  void SetItem(int index, TCRTableInfo* item);
  int GetCount() const { return static_cast<int>(FList.size()); }
  int Count() const { return GetCount(); }
  TCRTableInfo* operator[](int index) const { return GetItem(index); }
  void SetCaseSensitive(bool value);
  bool CaseSensitive() const { return FCaseSensitive; }
  const TCRTableInfoClass* TableInfoClass() const { return FTableInfoClass; }

  // Index rebuild hooks of the items.
  void TableNameChanged() { RebuildIndex(false); }
  void TableAliasChanged() { RebuildIndex(true); }

  bool FCaseSensitive = false;

 private:
  struct IndexEntry {
    String Key;
    TCRTableInfo* Item;
  };
  // SameName / KeyLess: equality and order of names, exact when case
  // sensitive, else with a to z folded.
  bool SameName(const String& a, const String& b) const;
  bool KeyLess(const String& a, const String& b) const;
  void RebuildIndex(bool alias);
  // LookUp: the index of the table whose name (alias) is key; -1 when none.
  int LookUp(const String& key, bool alias) const;

  std::vector<TCRTableInfo*> FList;
  int32_t FUpdateCount = 0;
  const TCRTableInfoClass* FTableInfoClass;
  std::vector<IndexEntry> FTableNameList;
  std::vector<IndexEntry> FTableAliasList;
};

class TCRColumnInfo {
 public:
  String Name;
  String Table;
  int32_t TableIndex = -1;
  String Expr;
  String Alias;
  bool Used = false;
  bool Described = false;
  bool Required = false;
};

class TCRColumnsInfo : public TCRObjectList<TCRColumnInfo> {
 public:
  TCRColumnInfo* GetItem(int index) const { return Items(index); }
};

}  // namespace jvo
