/*
 * Turns connection string text into parameter values and back, reading and storing each value
 * through two callbacks that are given the parameter's code. SetConnectionString restores the
 * defaults, then Parse cuts the text into name and value pairs; ReadParams and ReadUnknownParams
 * take out the pairs they recognise, and a pair left over is an error. GetConnectionString goes
 * the other way and leaves out values equal to their defaults. An optional second builder,
 * FExtStringBuilder, adds its own parameters and works on the same pair list, the same output text
 * and the same callbacks.
 */
#include "dbx/connection_string.h"

#include "lexer/sql_parser.h"
#include "rtl/format.h"

namespace jvo {

namespace {

std::vector<String> UpperAll(const std::vector<String>& names) {
  std::vector<String> out;
  out.reserve(names.size());
  for (const String& n : names) out.push_back(UpperCase(n));
  return out;
}

[[noreturn]] void AssertFailed(const char16_t* what) { RaiseAssertion(what, kCRConnectionStringUnit, __LINE__); }

bool StartsWith(const String& s, const String& prefix) {
  return !prefix.empty() && s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// ---- TConnectionStringParam ----

TConnectionStringParam::TConnectionStringParam(TConnectionStringParamPriotity priority, const String& name,
                                               const std::vector<String>& supportedNames, int32_t code,
                                               uint16_t dataType, const Variant& defaultValue,
                                               const Variant& skipValues, const TEnumTypeInfo* typeInfo,
                                               const String& enumPrefix)
    : FPriority(priority),
      FName(name),
      FNameUpper(UpperCase(name)),
      FSupportedNames(supportedNames),
      FSupportedNamesUpper(UpperAll(supportedNames)),
      FCode(code),
      FDataType(dataType),
      FDefaultValue(defaultValue),
      FSkipValues(skipValues),
      FTypeInfo(typeInfo),
      FEnumPrefix(enumPrefix) {}

// The caller must pass the name in upper case: the stored names were converted once in the
// constructor, and the comparison here is exact.
bool TConnectionStringParam::CheckName(const String& upperName) const {
  if (upperName == FNameUpper) return true;
  for (const String& n : FSupportedNamesUpper)
    if (upperName == n) return true;
  return false;
}

String TConnectionStringParam::GetAsString(const Variant& value) const {
  const TVarType t = VarType(value);
  if (t == varEmpty || t == varNull || t == varUnknown || t == varDispatch)
    AssertFailed(u"Connection string value is not assigned");
  // Text passes through unchanged for each kind, without a check that it is a valid number,
  // boolean or enumeration name. Other values must fit the kind: a csBoolean parameter holding the
  // integer 1 throws instead of giving True.
  switch (FDataType) {
    case csInteger:
      if (VarIsStr(value)) return value.AsString();
      if (VarIsOrdinal(value)) return IntToStr(value.AsInt64());
      throw Exception(u"Could not convert into ordinal value");
    case csBoolean:
      if (VarIsStr(value)) return value.AsString();
      if (t == varBoolean) return value.AsBoolean() ? u"True" : u"False";
      throw Exception(u"Could not convert into boolean value");
    case csString: return value.AsString();
    case csEnum:
      if (VarIsStr(value)) return value.AsString();
      if (VarIsOrdinal(value)) return EnumToString(value.AsInteger());
      throw Exception(u"Could not convert into enumeration");
    default: AssertFailed(u"Unknown connection string value kind");
  }
}

Variant TConnectionStringParam::GetAsVariant(const String& text) const {
  switch (FDataType) {
    case csInteger: return Variant(StrToInt(text));
    case csBoolean: return Variant(StrToBool(text));
    case csString: return Variant(text);
    case csEnum: {
      // Enumeration text that matches no name gives the default value and no error.
      const int32_t v = StringToEnum(text);
      return v == -1 ? FDefaultValue : Variant(v);
    }
    default: AssertFailed(u"Unknown connection string value kind");
  }
}

int32_t TConnectionStringParam::StringToEnum(const String& name) const {
  if (FTypeInfo == nullptr) return -1;
  auto find = [&](const String& n) -> int32_t {
    for (size_t i = 0; i < FTypeInfo->Names.size(); ++i)
      if (SameText(FTypeInfo->Names[i], n)) return static_cast<int32_t>(i);
    return -1;
  };
  const int32_t v = find(name);
  // The name as given wins and the prefix is tried second. With the prefix pr and the names prTCP
  // and prUDP, the text UDP misses at first, then prUDP matches and gives 1; EnumToString turns 1
  // back into UDP.
  return v != -1 ? v : find(FEnumPrefix + name);
}

String TConnectionStringParam::EnumToString(int32_t value) const {
  if (FTypeInfo == nullptr || value < 0 || static_cast<size_t>(value) >= FTypeInfo->Names.size())
    throw Exception(u"Could not convert into enumeration");
  const String& name = FTypeInfo->Names[value];
  return StartsWith(name, FEnumPrefix) ? name.substr(FEnumPrefix.size()) : name;
}

// ---- TConnectionStringBuilder ----

TConnectionStringBuilder::TConnectionStringBuilder(TGetConnectionStringParamMethod getProp,
                                                   TSetConnectionStringParamMethod setProp)
    : FGetPropMethod(getProp), FSetPropMethod(setProp) {
  JVO_ASSERT(FGetPropMethod.Assigned(), kCRConnectionStringUnit);
  JVO_ASSERT(FSetPropMethod.Assigned(), kCRConnectionStringUnit);
}

TConnectionStringBuilder::~TConnectionStringBuilder() = default;

Variant TConnectionStringBuilder::GetParamValue(const TConnectionStringParam& param) {
  return FGetPropMethod(param.FCode);
}

void TConnectionStringBuilder::SetParamValue(const TConnectionStringParam& param, const Variant& value) {
  FSetPropMethod(param.FCode, value);
}

String TConnectionStringBuilder::ConvertVariantToStr(const TConnectionStringParam& param, const Variant& value) {
  return param.GetAsString(value);
}

Variant TConnectionStringBuilder::ConvertStrToVariant(const TConnectionStringParam& param, const String& text) {
  return param.GetAsVariant(text);
}

void TConnectionStringBuilder::InitParamValues() {
  // A Null default means there is nothing to restore, so such a parameter keeps its current value
  // when a new string is read.
  for (const auto& p : FParamList)
    if (!p->FDefaultValue.IsNull()) SetParamValue(*p, p->FDefaultValue);
}

void TConnectionStringBuilder::ReadConnectionString(const String& text) {
  std::vector<TConnectionStringPair> pairs = Parse(text, false);
  // Both builders try their known parameters before either may claim unknown ones, and each step
  // removes the pairs it took. The error names just the first leftover, and by then the recognised
  // values are already stored.
  ReadParams(pairs);
  if (FExtStringBuilder) FExtStringBuilder->ReadParams(pairs);
  ReadUnknownParams(pairs);
  if (FExtStringBuilder) FExtStringBuilder->ReadUnknownParams(pairs);
  if (!pairs.empty())
    throw EConnectionStringError(Format(u"Connection parameter name is unknown: %s", pairs.front().Name));
}

void TConnectionStringBuilder::FreeExtStringBuilder() { FExtStringBuilder.reset(); }

void TConnectionStringBuilder::CreateExtStringBuilder() {
  if (FExtStringBuilderClass != nullptr) FExtStringBuilder.reset(FExtStringBuilderClass(FGetPropMethod, FSetPropMethod));
}

void TConnectionStringBuilder::ReadParam(const TConnectionStringParam& param, const String& text) {
  try {
    SetParamValue(param, ConvertStrToVariant(param, text));
  } catch (const EConnectionStringError&) {
    throw;
  } catch (const Exception& e) {
    throw EConnectionStringError(
        Format(u"Invalid connection parameter value:\r\n%s=%s", param.FName, text) + u"\r\n" + e.Message());
  }
}

void TConnectionStringBuilder::ReadUnknownParams(std::vector<TConnectionStringPair>& pairs) {
  for (size_t i = 0; i < pairs.size();) {
    if (ReadUnknownParam(pairs[i].Name, pairs[i].Value)) pairs.erase(pairs.begin() + i);
    else ++i;
  }
}

void TConnectionStringBuilder::WriteParam(String& text, const TConnectionStringParam& param) {
  const Variant value = GetParamValue(param);
  if (value.IsEmpty()) return;
  if (VarIsStr(value) && value.AsString().empty() && param.FDataType != csString) return;
  const String s = ConvertVariantToStr(param, value);
  // The comparison is on text, so 100 held as an integer or as a string equals a default of 100.
  // Leaving the default out loses nothing, since SetConnectionString puts defaults back before it
  // reads.
  if (!param.FDefaultValue.IsNull() && s == ConvertVariantToStr(param, param.FDefaultValue)) return;
  if (param.FSkipValues.IsArray()) {
    for (int i = param.FSkipValues.ArrayLowBound(); i <= param.FSkipValues.ArrayHighBound(); ++i)
      if (s == ConvertVariantToStr(param, param.FSkipValues.ArrayGet(i))) return;
  } else if (!param.FSkipValues.IsNull() && !param.FSkipValues.IsEmpty()) {
    if (s == ConvertVariantToStr(param, param.FSkipValues)) return;
  }
  if (!text.empty()) text += u';';
  text += param.FName + u'=';
  // The length test keeps a lone quote character from counting as both ends. A value a=b is
  // written in quotes, which Parse strips again.
  const bool quoted = s.size() >= 2 && s.front() == u'"' && s.back() == u'"';
  if (s.find(u'=') != String::npos && !quoted) text += u'"' + s + u'"';
  else text += s;
}

std::vector<TConnectionStringPair> TConnectionStringBuilder::Parse(const String& text, bool allowDuplicates) {
  std::vector<TConnectionStringPair> pairs;
  TSQLParser parser(text);
  // Blanks have to come through as tokens, because names such as Max Pool Size contain them; Trim
  // removes the outer ones later.
  parser.SetOmitBlank(false);
  parser.SetOmitInlineComment(true);
  parser.SetQuotedString(true);
  String lexem;
  int32_t code = parser.GetNext(lexem);
  // ReadPart: tokens up to ';' (or '=' when StopAtEquals) or the end; Stop
  // receives the token that ended it.
  auto readPart = [&](bool stopAtEquals, String& stop) {
    String part;
    stop.clear();
    // lexem and code hold one token of lookahead shared with the outer loop. The separator is
    // consumed here, and an empty stop tells the caller that the text ran out.
    while (code != lcEnd) {
      if (lexem == u";" || (stopAtEquals && lexem == u"=")) {
        stop = lexem;
        code = parser.GetNext(lexem);
        break;
      }
      part += lexem;
      code = parser.GetNext(lexem);
    }
    return part;
  };
  // For Pooling=True;Max Pool Size=5 the first pass reads Pooling up to '=' and True up to ';',
  // the second reads Max Pool Size and then 5 up to the end. A value runs on past further '='
  // signs, so A=b=c gives A the value b=c.
  while (code != lcEnd) {
    String stop;
    String name = readPart(true, stop);
    String value;
    if (stop == u"=") {
      if (Trim(name).empty()) throw EConnectionStringError(u"Connection parameter name missing");
      value = readPart(false, stop);
    } else if (stop == u";") {
      value = readPart(false, stop);  // a name without '=' takes the next part as its value
    }
    TConnectionStringPair pair;
    pair.Name = Trim(name);
    pair.Value = Trim(value);
    if (pair.Name.empty()) continue;
    if (pair.Value.size() >= 2 && pair.Value.front() == u'"' && pair.Value.back() == u'"') {
      pair.Value = Trim(StringView(pair.Value).substr(1, pair.Value.size() - 2));
      pair.Quoted = true;
    }
    // The names are compared as typed, not by parameter. Login Prompt and its other name
    // LoginPrompt therefore pass as two pairs, and ReadParams applies both in text order.
    if (!allowDuplicates)
      for (const auto& p : pairs)
        if (SameText(p.Name, pair.Name))
          throw EConnectionStringError(Format(u"Connection parameter cannot be added twice: %s", pair.Name));
    CheckParamValue(pair.Name, pair.Value, pair.Quoted);
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

void TConnectionStringBuilder::ReadParams(std::vector<TConnectionStringPair>& pairs) {
  // Higher priorities are stored first wherever they stand in the text; within one priority the
  // order of the text decides.
  for (int priority = ppHighest; priority >= ppLowest; --priority) {
    for (size_t i = 0; i < pairs.size();) {
      const String upper = UpperCase(pairs[i].Name);
      TConnectionStringParam* key = nullptr;
      for (const auto& p : FParamList)
        if (p->FPriority == priority && p->CheckName(upper)) {
          key = p.get();
          break;
        }
      if (key == nullptr) {
        ++i;
        continue;
      }
      const String value = pairs[i].Value;
      pairs.erase(pairs.begin() + i);
      // The pair is already removed, so an ignored parameter is accepted silently instead of being
      // reported as unknown. The value had to be copied because the erase destroys the pair.
      if (!IgnoreParam(key->FCode)) ReadParam(*key, value);
    }
  }
}

void TConnectionStringBuilder::WriteParams(String& text) {
  // Output order follows priority and then the parameter list, so the order of the text that was
  // read is not kept.
  for (int priority = ppHighest; priority >= ppLowest; --priority)
    for (const auto& p : FParamList)
      if (p->FPriority == priority && !IgnoreParam(p->FCode)) WriteParam(text, *p);
}

String TConnectionStringBuilder::GetConnectionString() {
  String text;
  WriteParams(text);
  if (FExtStringBuilder) FExtStringBuilder->WriteParams(text);
  WriteUnknownParams(text);
  if (FExtStringBuilder) FExtStringBuilder->WriteUnknownParams(text);
  return text;
}

void TConnectionStringBuilder::SetConnectionString(const String& text) {
  // Text equal to the current string returns at once, with no value stored. Otherwise defaults go
  // in first, so that a parameter absent from the new text falls back to its default instead of
  // keeping its old value.
  if (text == GetConnectionString()) return;
  InitParamValues();
  if (FExtStringBuilder) FExtStringBuilder->InitParamValues();
  ReadConnectionString(text);
}

// The pointers are borrowed: they go stale when the builder is destroyed, when AddParam replaces
// an entry or when the second builder is freed.
std::vector<TConnectionStringParam*> TConnectionStringBuilder::GetFullParamList() const {
  std::vector<TConnectionStringParam*> out;
  for (const auto& p : FParamList) out.push_back(p.get());
  if (FExtStringBuilder) {
    const auto ext = FExtStringBuilder->GetFullParamList();
    out.insert(out.end(), ext.begin(), ext.end());
  }
  return out;
}

TConnectionStringParam* TConnectionStringBuilder::FindParamByCode(int32_t code) const {
  for (const auto& p : FParamList)
    if (p->FCode == code) return p.get();
  return FExtStringBuilder ? FExtStringBuilder->FindParamByCode(code) : nullptr;
}

TConnectionStringParam* TConnectionStringBuilder::FindParamByName(const String& name) const {
  const String upper = UpperCase(name);
  for (const auto& p : FParamList)
    if (p->CheckName(upper)) return p.get();
  return FExtStringBuilder ? FExtStringBuilder->FindParamByName(name) : nullptr;
}

void TConnectionStringBuilder::AddParam(TConnectionStringParamPriotity priority, const String& name,
                                        const std::vector<String>& supportedNames, int32_t code, uint16_t dataType,
                                        const Variant& defaultValue, const TEnumTypeInfo* typeInfo,
                                        const String& enumPrefix) {
  auto param = std::make_unique<TConnectionStringParam>(priority, name, supportedNames, code, dataType, defaultValue,
                                                        Variant::Null(), typeInfo, enumPrefix);
  // A code already in the list is replaced in its own slot, so a subclass can redefine an
  // inherited parameter without adding a second entry or moving it in the list.
  for (auto it = FParamList.rbegin(); it != FParamList.rend(); ++it)
    if ((*it)->FCode == code) {
      *it = std::move(param);
      return;
    }
  FParamList.push_back(std::move(param));
}

// ---- TCRConnectionStringBuilder ----

TCRConnectionStringBuilder::TCRConnectionStringBuilder(TGetConnectionStringParamMethod getProp,
                                                       TSetConnectionStringParamMethod setProp)
    : TConnectionStringBuilder(getProp, setProp) {
  // During construction this call reaches this class's InitParams and no override, so a subclass
  // has to add its own parameters from its own constructor.
  InitParams();
}

void TCRConnectionStringBuilder::InitParams() {
  AddParam(ppLow, u"Login Prompt", {u"LoginPrompt"}, -1, csBoolean, Variant(true));
  AddParam(ppLow, u"Pooling", {}, -2, csBoolean, Variant(false));
  AddParam(ppLow, u"Connection LifeTime", {u"ConnectionLifeTime"}, -3, csInteger, Variant(int32_t(0)));
  AddParam(ppLow, u"Max Pool Size", {u"MaxPoolSize"}, -4, csInteger, Variant(int32_t(100)));
  AddParam(ppLow, u"Min Pool Size", {u"MinPoolSize"}, -5, csInteger, Variant(int32_t(0)));
  AddParam(ppLow, u"Validate Connection", {u"ValidateConnection"}, -6, csBoolean, Variant(false));
  // With a Null default, WriteParam has nothing to compare with, so even an empty string is
  // written, as Persist Security Info= with no value.
  AddParam(ppLow, u"Persist Security Info", {u"PersistSecurityInfo"}, -7, csString, Variant::Null());
}

}  // namespace jvo
