// Fuzz target of the command's parameter scan over caller SQL (UTF-8).
// Oracles: the scan raises only the library's errors; every recorded
// parameter sits on a '?' marker of the sent text, in order; the text
// between markers is the caller's text, in order (a scan moves markers, it
// never rewrites SQL); SQL without ':' is sent as it is; the scan with
// renaming (no parameter list) keeps every non-parameter byte too.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "access/cr_command.h"
#include "rtl/exception.h"

namespace {

using namespace jvo;

class TFuzzCommandClass : public TCRCommandClass {
 public:
  using TCRCommandClass::TCRCommandClass;
  TCRCommand* Create() const override;
  const TSQLParserClass* GetParserClass() const override { return TSQLParser::ClassInfo(); }
};

class TFuzzCommand : public TCRCommand {
  JVO_CLASS_META(TFuzzCommand, TCRCommand, TFuzzCommandClass)
 public:
  bool GetPrepared() override { return false; }
  void Execute() override {}
  TCursorState GetCursorState() override { return csInactive; }
  void SetCursorState(TCursorState) override {}
  String CreateProcCall(const String&, bool, bool) override { return String(); }
};

TCRCommand* TFuzzCommandClass::Create() const { return new TFuzzCommand(); }

void Check(bool ok) {
  if (!ok) std::abort();
}

// Pieces: the sent text split at the given 1-based marker positions must be
// found in the caller's text in the same order, each after the previous.
void CheckPiecesInOrder(const String& sql, const String& sent, const std::vector<int32_t>& markers) {
  size_t from = 0, cursor = 0;
  for (size_t k = 0; k <= markers.size(); ++k) {
    const size_t to = k < markers.size() ? static_cast<size_t>(markers[k] - 1) : sent.size();
    Check(to >= from && to <= sent.size());
    const String piece = sent.substr(from, to - from);
    const size_t at = sql.find(piece, cursor);
    Check(at != String::npos);
    cursor = at + piece.size() + (k < markers.size() ? 1 : 0);  // a parameter takes its ':' at least
    from = to + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const String sql = Utf8ToString(std::string_view(reinterpret_cast<const char*>(data), size));
  TFuzzCommand command;
  TParamDescs& params = command.Params();  // the scan fills the command's own list
  String sent;
  try {
    sent = command.ParseSQL(sql, &params, String());
  } catch (const jvo::Exception&) {
    return 0;
  }
  if (sql.find(u':') == String::npos) Check(sent == sql);
  TDAParamsInfo& infos = command.ParamsInfo();
  std::vector<int32_t> markers;
  int32_t last = 0;
  for (int i = 0; i < infos.Count(); ++i) {
    const TDAParamInfo* info = infos.Items(i);
    Check(info->StartPosition > last && info->EndPosition == info->StartPosition + 1);
    Check(static_cast<size_t>(info->StartPosition) <= sent.size() && sent[info->StartPosition - 1] == u'?');
    // (A name may be empty: :"" names the parameter "".)
    markers.push_back(info->StartPosition);
    last = info->StartPosition;
  }
  Check(params.Count() == infos.Count());
  CheckPiecesInOrder(sql, sent, markers);

  // Renaming form: no list, each parameter becomes the prefix and its name.
  TFuzzCommand renamer;
  try {
    const String renamed = renamer.ParseSQL(sql, nullptr, u"@");
    Check(renamer.ParamsInfo().Count() == 0);
    if (sql.find(u':') == String::npos) Check(renamed == sql);
  } catch (const jvo::Exception&) {
    std::abort();  // the first scan of the same text passed
  }
  return 0;
}
