// Connection-string classes: keys with priorities (TConnectionStringParam),
// a reader and writer of "name=value;..." texts (TConnectionStringBuilder)
// and the builder of the common keys (TCRConnectionStringBuilder). The
// driver links them; its own Custom String goes through custom_string.h.
//
// Keys reach their owner through two callbacks (read a value by key code,
// write one). Enumeration keys name their values through a TEnumTypeInfo,
// the list of the enumeration's value names in ordinal order.
//
// Construction: a C++ base constructor cannot reach the derived InitParams,
// so a concrete builder calls InitParams at the end of its own constructor.
// All failures are exceptions: EConnectionStringError for the texts read,
// the general class for conversions, EAssertionFailed (unit
// "Common\Source\CRConnectionString") for values of no kind a key has.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "dbx/custom_string.h"
#include "rtl/method.h"
#include "rtl/variant.h"

namespace jvo {

inline constexpr const char16_t* kCRConnectionStringUnit = u"Common\\Source\\CRConnectionString";

enum TConnectionStringParamPriotity : uint8_t { ppLowest, ppLow, ppNormal, ppHigh, ppHighest };

// Value kinds of a key.
constexpr uint16_t csInteger = 3;
constexpr uint16_t csBoolean = 11;
constexpr uint16_t csString = 256;
constexpr uint16_t csEnum = 511;

struct TEnumTypeInfo {
  std::vector<String> Names;
};

class TConnectionStringParam {
 public:
  TConnectionStringParam(TConnectionStringParamPriotity priority, const String& name,
                         const std::vector<String>& supportedNames, int32_t code, uint16_t dataType,
                         const Variant& defaultValue, const Variant& skipValues, const TEnumTypeInfo* typeInfo,
                         const String& enumPrefix);

  bool CheckName(const String& upperName) const;
  String GetAsString(const Variant& value) const;
  Variant GetAsVariant(const String& text) const;
  int32_t StringToEnum(const String& name) const;
  String EnumToString(int32_t value) const;

  TConnectionStringParamPriotity FPriority;
  String FName;
  String FNameUpper;
  std::vector<String> FSupportedNames;
  std::vector<String> FSupportedNamesUpper;
  int32_t FCode;
  uint16_t FDataType;
  Variant FDefaultValue;
  Variant FSkipValues;
  const TEnumTypeInfo* FTypeInfo;
  String FEnumPrefix;
};

// One pair read from a connection string.
struct TConnectionStringPair {
  String Name;
  String Value;
  bool Quoted = false;
};

using TGetConnectionStringParamMethod = TMethod<Variant(int32_t code)>;
using TSetConnectionStringParamMethod = TMethod<void(int32_t code, const Variant& value)>;

class TConnectionStringBuilder;
// The class reference of an extension builder: a constructor over the two
// callbacks.
using TConnectionStringBuilderClass = TConnectionStringBuilder* (*)(TGetConnectionStringParamMethod,
                                                                      TSetConnectionStringParamMethod);

class TConnectionStringBuilder {
 public:
  // Create: stores the callbacks (both must be set); the derived class then
  // calls InitParams.
  TConnectionStringBuilder(TGetConnectionStringParamMethod getProp, TSetConnectionStringParamMethod setProp);
  virtual ~TConnectionStringBuilder();
  TConnectionStringBuilder(const TConnectionStringBuilder&) = delete;
  TConnectionStringBuilder& operator=(const TConnectionStringBuilder&) = delete;

  virtual void InitParams() = 0;
  virtual bool IgnoreParam(int32_t code) {
    (void)code;
    return false;
  }
  virtual Variant GetParamValue(const TConnectionStringParam& param);
  virtual void SetParamValue(const TConnectionStringParam& param, const Variant& value);
  virtual String ConvertVariantToStr(const TConnectionStringParam& param, const Variant& value);
  virtual Variant ConvertStrToVariant(const TConnectionStringParam& param, const String& text);
  virtual void CheckParamValue(const String& name, const String& value, bool quoted) {
    (void)name, (void)value, (void)quoted;
  }
  virtual void InitParamValues();
  virtual void ReadConnectionString(const String& text);
  virtual void FreeExtStringBuilder();
  virtual void CreateExtStringBuilder();
  virtual void ReadParam(const TConnectionStringParam& param, const String& text);
  virtual bool ReadUnknownParam(const String& name, const String& value) {
    (void)name, (void)value;
    return false;
  }
  virtual void ReadUnknownParams(std::vector<TConnectionStringPair>& pairs);
  virtual void WriteParam(String& text, const TConnectionStringParam& param);
  virtual void WriteUnknownParams(String& text) { (void)text; }

  std::vector<TConnectionStringPair> Parse(const String& text, bool allowDuplicates);
  void ReadParams(std::vector<TConnectionStringPair>& pairs);
  void WriteParams(String& text);
  String GetConnectionString();
  void SetConnectionString(const String& text);
  size_t GetParamCount() const { return FParamList.size(); }
  TConnectionStringParam* GetParam(size_t index) const { return FParamList.at(index).get(); }
  std::vector<TConnectionStringParam*> GetFullParamList() const;
  TConnectionStringParam* FindParamByCode(int32_t code) const;
  TConnectionStringParam* FindParamByName(const String& name) const;
  void AddParam(TConnectionStringParamPriotity priority, const String& name, const std::vector<String>& supportedNames,
                int32_t code, uint16_t dataType, const Variant& defaultValue,
                const TEnumTypeInfo* typeInfo = nullptr, const String& enumPrefix = String());

  std::vector<std::unique_ptr<TConnectionStringParam>> FParamList;
  TGetConnectionStringParamMethod FGetPropMethod;
  TSetConnectionStringParamMethod FSetPropMethod;
  TConnectionStringBuilderClass FExtStringBuilderClass = nullptr;
  std::unique_ptr<TConnectionStringBuilder> FExtStringBuilder;
};

// The common keys: Login Prompt, Pooling, Connection LifeTime, Max/Min Pool
// Size, Validate Connection, Persist Security Info (ignored: never read or
// written).
class TCRConnectionStringBuilder : public TConnectionStringBuilder {
 public:
  TCRConnectionStringBuilder(TGetConnectionStringParamMethod getProp, TSetConnectionStringParamMethod setProp);
  void InitParams() override;
  bool IgnoreParam(int32_t code) override { return code == -7; }
};

}  // namespace jvo
