// TChunkyStream: a byte stream that hands out at most Chunk bytes per Read,
// as a pipe would; shared by the lexer's stream tests and its fuzz target
// (header only, no test framework).
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "foundation/stream.h"

namespace jvo::test {

class TChunkyStream : public TStream {
 public:
  TChunkyStream(TBytes bytes, int64_t chunk) : FInner(std::move(bytes)), FChunk(chunk) {}
  int64_t Read(void* buffer, int64_t count) override { return FInner.Read(buffer, std::min(count, FChunk)); }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return FInner.Seek(offset, origin); }
  int64_t GetSize() override { return FInner.GetSize(); }
  void SetSize(int64_t) override {}

 private:
  TBytesStream FInner;
  int64_t FChunk;
};

}  // namespace jvo::test
