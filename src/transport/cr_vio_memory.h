// TCRVioMemory: a transport over bytes in memory, so that the protocol code
// above TCRVio runs without a socket (unit tests, fuzz targets). Reads
// return the input in pieces of at most ReadPiece bytes (every byte is then
// seen at a read boundary once), then 0 as a peer close does; writes are
// collected in Output. WaitForData reports whether input is left.
#pragma once

#include <cstdint>
#include <string>

#include "transport/cr_vio.h"

namespace jvo {

class TCRVioMemory : public TCRVio {
  JVO_CLASS(TCRVioMemory, TCRVio)
 public:
  explicit TCRVioMemory(std::string Input, int32_t ReadPiece = 1 << 30)
      : FInput(std::move(Input)), FReadPiece(ReadPiece > 0 ? ReadPiece : 1) {}
  ~TCRVioMemory() override { DestroyTransport(); }

  void Connect() override { FConnected = true; }
  bool GetConnected() override { return FConnected; }
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t WriteNoWait(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  bool WaitForData(int32_t MillisecondsTimeout) override {
    (void)MillisecondsTimeout;
    return FPos < FInput.size();
  }

  const std::string& Output() const { return FOutput; }
  size_t Consumed() const { return FPos; }

 protected:
  void DoClose() override { FConnected = false; }

 private:
  std::string FInput;
  size_t FPos = 0;
  int32_t FReadPiece;
  std::string FOutput;
  bool FConnected = false;
};

}  // namespace jvo
