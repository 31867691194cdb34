// TStream, TBytesStream: the byte streams that the codecs and blob code read
// and write (a stand-in for the platform's stream classes).
//
// TStream is abstract: Read and Write move at most Count bytes at the current
// position and return how many moved (0 at the end); Seek moves the position
// relative to the start, the current position or the end and returns the new
// position. ReadBuffer and WriteBuffer move exactly Count bytes or raise
// EStreamError ("Stream read error" / "Stream write error").
//
// TBytesStream keeps its bytes in memory; writing past the end grows it.
#pragma once

#include <cstdint>

#include "rtl/exception.h"
#include "rtl/ustring.h"

namespace jvo {

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  // GetSize: the default seeks to the end and back.
  virtual int64_t GetSize();
  virtual void SetSize(int64_t newSize) = 0;

  int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }

  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
};

class TBytesStream : public TStream {
 public:
  TBytesStream() = default;
  explicit TBytesStream(TBytes bytes) : FBytes(std::move(bytes)) {}

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  // Seek: a target before the start raises EStreamError; a target past the
  // end is allowed (a later Write fills the gap with zeros).
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(FBytes.size()); }
  void SetSize(int64_t newSize) override;

  // Bytes: the stream's contents (all of them, whatever the position).
  const TBytes& Bytes() const { return FBytes; }

 private:
  TBytes FBytes;
  int64_t FPosition = 0;
};

}  // namespace jvo
