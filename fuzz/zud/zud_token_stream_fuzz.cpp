// Arbitrary bytes as the token stream of a response, read by the command
// context: column descriptions, rows (fetched and converted), messages,
// environment changes, the login acknowledgement, output parameters and the
// tokens read past by their lengths.
//
// Input: byte 0 picks the mode (bits 0-2: protocol 7.1, 7.2, 7.3A, 7.3B,
// 7.4; bit 3: the login has been acknowledged; bit 4: rows are skipped
// instead of fetched; bit 5: rows are handed to a row sink, which reads
// every byte it is given; bit 6: before each pass the rest is read ahead for
// the session, as before another request), byte 1 the request's parameter
// setup; the rest is the payload, sent as server packets of 4096 bytes.
// Every path must end in an exception or the end of the response, never in
// a hang, a crash or a read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "transport/cr_vio.h"
#include "zud/zud_command_context.h"
#include "zud/zud_link.h"
#include "zud/zud_tokens.h"

namespace {

using namespace jvo;

class TBytesVio : public TCRVio {
 public:
  explicit TBytesVio(std::string data) : FData(std::move(data)) {}
  ~TBytesVio() override { DestroyTransport(); }
  void Connect() override {}
  bool WaitForData(int32_t) override { return true; }
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    const size_t n = std::min<size_t>({size_t(Count), FData.size() - FPos, 1021});
    std::memcpy(Buffer + Offset, FData.data() + FPos, n);
    FPos += n;
    return int32_t(n);
  }
  int32_t WriteNoWait(const uint8_t*, int32_t, int32_t Count) override { return Count; }

 private:
  std::string FData;
  size_t FPos = 0;
};

std::string AsPackets(const uint8_t* p, size_t n) {
  std::string out;
  size_t pos = 0;
  do {
    const size_t k = std::min<size_t>(4096 - 8, n - pos);
    const size_t len = k + 8;
    out += char(4);
    out += char(pos + k >= n ? 1 : 0);
    out += char(uint8_t(len >> 8));
    out += char(uint8_t(len));
    out.append("\0\0\x01\0", 4);
    out.append(reinterpret_cast<const char*>(p + pos), k);
    pos += k;
  } while (pos < n);
  return out;
}

struct TSink {
  void Messages(const std::vector<TTDSServerMessage>&, TObject*, TTDSCommandContext*) {}
  void IsNull(int32_t, int32_t, bool) {}
  void Value(int32_t, int32_t, const Variant&) {}
};

// TValueSink: reads each value it is handed and converts it like a fetched
// one.
struct TValueSink final : TTDSRowSink {
  TTDSCommandContext* Context = nullptr;
  TTDSColumnValue Value;
  uint32_t Sum = 0;
  void PutValue(size_t Column, bool IsNull, const uint8_t* Data, size_t Size) override {
    for (size_t i = 0; i < Size; ++i) Sum += Data[i];
    if (IsNull || Column >= Context->Columns.size() || Context->Columns[Column].Desc->HasTextPointer) return;
    Value.Data.assign(Data, Data + Size);
    try {
      (void)OutputValueToVariant(Context->Columns[Column], Value, true);
    } catch (const jvo::Exception&) {
    }
  }
};

constexpr uint32_t kVersions[8] = {kTdsVersion71, kTdsVersion72, kTdsVersion73, 0x730B0003,
                                   kTdsVersion74, kTdsVersion74, kTdsVersion74, kTdsVersion74};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const uint8_t params = data[1];
  TSink sink;
  TTDSConnection link;
  link.SetTransport(std::make_unique<TBytesVio>(AsPackets(data + 2, size - 2)));
  link.SetTdsVersion(kVersions[mode & 7]);
  link.LoginAcknowledged = (mode & 8) != 0;
  link.OnServerMessages = TTDSServerMessagesEvent::Bind<&TSink::Messages>(&sink);
  {
    TTDSCommandContext context(&link);
    context.OnParamIsNull = TTDSParamIsNullEvent::Bind<&TSink::IsNull>(&sink);
    context.OnParamValue = TTDSParamValueEvent::Bind<&TSink::Value>(&sink);
    context.ParamRefs = {{u"@a", 0, 0, TParamDirection(params & 3), 0}, {u"@b", 0, 1, pdOutput, 0}};
    context.ExpectHandle = (params & 4) != 0;
    context.LeadingParamCount = (params >> 3) & 3;
    context.SetResponseComplete(false);
    link.SetResponseReceived(false);
    try {
      context.BeginResponse();
      std::vector<TTDSColumnValue> row;
      TValueSink rowSink;
      rowSink.Context = &context;
      for (int pass = 0; pass < 100000; ++pass) {
        if (mode & 64) context.ApplyKeptRest();
        if (mode & 32) {
          while (context.FetchRow(rowSink)) {
          }
        }
        while (context.FetchRow(row, (mode & 16) != 0)) {
          for (size_t i = 0; i < row.size() && i < context.Columns.size(); ++i) {
            if (row[i].IsNull || context.Columns[i].Desc->HasTextPointer) continue;
            try {
              (void)OutputValueToVariant(context.Columns[i], row[i], true);
            } catch (const jvo::Exception&) {
            }
          }
        }
        if (context.GetResponseComplete() && !context.GetReader()->HasUnreadData()) break;
        context.ProcessTokens();
      }
    } catch (const jvo::Exception&) {
    }
  }
  return 0;
}
