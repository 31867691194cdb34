/*
 * Implements a blob value on top of a reference-counted TCRBlobData, with one optional saved copy
 * for undo. Write, Truncate, line-end conversion and clearing a non-null value first call
 * SaveRollbackIfDue, so the copy holds the state before the first change. Commit drops that copy,
 * while Cancel makes it the current data. Stream and file transfers run in pieces through Read and
 * Write, and the text accessors convert between UTF-8 and UTF-16 according to FIsUnicode.
 */
#include "memdata/blob.h"

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "memdata/memdata_consts.h"
#include "rtl/exception.h"
#include "rtl/exception.h"

namespace jvo {

TBlob::TBlob(bool isUnicode) : FData(nullptr), FIsUnicode(isUnicode) { FData = CreateBlobData(); }

TBlob::~TBlob() {
  // Destruction of an invalid blob cannot raise from a destructor; the
  // marker is cleared so that any later use fails the validity check.
  Test = 0;
  if (FStoredData != nullptr) {
    FreeShared(FData);
    FData = FStoredData;
    FStoredData = nullptr;
  }
  FreeShared(FData);
  FData = nullptr;
  FreeShared(FRollback);
  FRollback = nullptr;
}

void TBlob::CheckBlobValid() const {
  if (Test != kValidMarker) throw Exception(SInvalidBlob);
}

TBlob* TBlob::CreateInstance() const { return new TBlob(FIsUnicode); }

TCRBlobData* TBlob::CreateBlobData() const { return new TCRBlobData(); }

void TBlob::SaveRollback() {
  if (!FNeedRollback) throw Exception(SBlobMustBeCached);
  // Expects FRollback to be null, since the pointer is overwritten; SaveRollbackIfDue checks this.
  // The copy goes into FRollback and FData stays the same object, so blobs that share it still do.
  FRollback = CreateBlobData();
  FData->CopyTo(FRollback);
}

uint32_t TBlob::GetSize() const { return FData->GetSize(); }

void TBlob::SetSize(uint32_t value) { FData->SetSize(value); }

void TBlob::SetIsUnicode(bool value) {
  // The stored bytes are not converted, so the flag may change only while there are none. Setting
  // the same value again is accepted at any size.
  if (value != FIsUnicode && GetSize() != 0) throw Exception(SCannotChangeIsUnicode);
  FIsUnicode = value;
}

uint32_t TBlob::GetSizeAnsi() const {
  JVO_ASSERT(FIsUnicode, kMemDataUnit);
  return FData->GetSizeAnsi();
}

uint32_t TBlob::GetSizeUni() const {
  JVO_ASSERT(!FIsUnicode, kMemDataUnit);
  return FData->GetSizeUni();
}

uint32_t TBlob::TranslatePositionToUni(uint32_t position) const {
  JVO_ASSERT(!FIsUnicode, kMemDataUnit);
  return FData->TranslatePositionToUni(position);
}

uint32_t TBlob::TranslatePositionToAnsi(uint32_t position) const {
  JVO_ASSERT(FIsUnicode, kMemDataUnit);
  return FData->TranslatePositionToAnsi(position);
}

uint32_t TBlob::Read(uint32_t position, uint32_t count, void* dest) {
  CheckBlobValid();
  // CheckValue does nothing in this class; it is the hook through which a derived class can act
  // before the value is read.
  CheckValue();
  return FData->Read(position, count, dest);
}

void TBlob::Write(uint32_t position, uint32_t count, const void* source) {
  CheckBlobValid();
  SaveRollbackIfDue();
  FData->Write(position, count, source);
}

void TBlob::Clear() {
  if (IsNull()) {
    // A null value can still own pieces. They are released without a rollback copy, because the
    // value itself does not change.
    if (FData->FFirstPiece != nullptr) FData->Clear();
    return;
  }
  SaveRollbackIfDue();
  FData->Clear();
}

void TBlob::Truncate(uint32_t newSize) {
  SaveRollbackIfDue();
  FData->Truncate(newSize);
}

void TBlob::Defrag(uint32_t minPieceSize) { FData->Defrag(minPieceSize); }

void TBlob::Commit() {
  FreeShared(FRollback);
  FRollback = nullptr;
}

void TBlob::Cancel() {
  if (FRollback == nullptr) return;
  // A parked value is put back first so that each reference is released once.
  SetUseRollback(false);
  FreeShared(FData);
  // The reference held by FRollback moves to FData without AddRef, so FRollback must be nulled or
  // the same reference would be released twice.
  FData = FRollback;
  FRollback = nullptr;
}

// Swaps pointers only and leaves the reference counts alone: while the rollback copy is shown,
// FData and FRollback stand for one reference and FStoredData keeps the real value. Without a
// rollback copy, turning it on has no effect and GetUseRollback stays false.
void TBlob::SetUseRollback(bool value) {
  if (value) {
    if (FStoredData == nullptr && FRollback != nullptr) {
      FStoredData = FData;
      FData = FRollback;
    }
  } else if (FStoredData != nullptr) {
    FData = FStoredData;
    FStoredData = nullptr;
  }
}

void TBlob::SetData(TCRBlobData* value) {
  // Without this exit, releasing FData could destroy the very object that is about to be shared.
  if (value == FData) return;
  // While a value is parked, FData is the rollback copy, and releasing it here would leave
  // FRollback dangling.
  JVO_ASSERT(FStoredData == nullptr && value != nullptr, kMemDataUnit);
  FreeShared(FData);
  FData = value;
  value->AddRef();
}

TBlob* TBlob::Clone(bool fromRollback, bool cloneData) {
  TBlob* result = CreateInstance();
  try {
    if (fromRollback) {
      const bool old = GetUseRollback();
      // Points FData at the rollback copy for the moment of sharing. If there is no copy, FData is
      // unchanged and the clone shares the current data. The former state is restored on both the
      // normal and the error path.
      SetUseRollback(true);
      try {
        result->SetData(FData);
      } catch (...) {
        SetUseRollback(old);
        throw;
      }
      SetUseRollback(old);
    } else if (cloneData) {
      result->SetData(FData);
    }
  } catch (...) {
    result->Free();
    throw;
  }
  return result;
}

void TBlob::Assign(TBlob* source) {
  // Clearing comes first so that SetIsUnicode finds size 0 and accepts a change. The source must
  // have data of its own, since this runs before the first read from it.
  Clear();
  SetIsUnicode(source->IsUnicode());
  std::vector<uint8_t> buf(65536);
  uint32_t pos = 0;
  for (;;) {
    const uint32_t n = source->Read(pos, static_cast<uint32_t>(buf.size()), buf.data());
    if (n == 0) break;
    Write(pos, n, buf.data());
    // Advances by the bytes delivered, not the buffer size. With full reads, 150000 bytes arrive
    // as 65536, 65536 and 18928, and the next read returns 0 and ends the loop.
    pos += n;
  }
}

bool TBlob::IsEmpty() {
  CheckValue();
  return FData->IsEmpty();
}

bool TBlob::IsNull() {
  CheckValue();
  return FData->IsNull();
}

void TBlob::ConvertLineEnds(bool addCR) {
  CheckBlobValid();
  CheckValue();
  // The copy must be taken before the conversion, which changes the data in place.
  SaveRollbackIfDue();
  if (addCR) {
    if (FIsUnicode) FData->AddCRUnicode();
    else FData->AddCRString();
  } else {
    if (FIsUnicode) FData->RemoveCRUnicode();
    else FData->RemoveCRString();
  }
}

void TBlob::AddCR() { ConvertLineEnds(true); }

void TBlob::RemoveCR() { ConvertLineEnds(false); }

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const {
    // (A deleter: the flush of a stream written to is no cancellation
    // point here.)
    const TNoCancel noCancel;
    if (f != nullptr) std::fclose(f);
  }
};

// LoadChunks: writes total bytes into blob from position 0, a piece at a
// time, each taken by read(buf, count), which is false on a short read.
// A short read raises EStreamError and never stores bytes that were not
// read.
template <class ReadChunk>
void LoadChunks(TBlob& blob, uint32_t total, ReadChunk read) {
  std::vector<uint8_t> buf(static_cast<size_t>(blob.PieceSize()));
  uint32_t done = 0;
  while (done < total) {
    const uint32_t want = std::min<uint32_t>(static_cast<uint32_t>(buf.size()), total - done);
    // Pieces written before a short read stay in the blob; in cached mode Cancel brings the old
    // value back.
    if (!read(buf.data(), want)) throw EStreamError("Stream read error");
    blob.Write(done, want, buf.data());
    done += want;
  }
}

// SaveChunks: hands the blob's bytes to write(buf, count) a piece at a
// time, in order.
template <class WriteChunk>
void SaveChunks(TBlob& blob, WriteChunk write) {
  const uint32_t total = blob.GetSize();
  std::vector<uint8_t> buf(static_cast<size_t>(blob.PieceSize()));
  uint32_t done = 0;
  while (done < total) {
    const uint32_t want = std::min<uint32_t>(static_cast<uint32_t>(buf.size()), total - done);
    const uint32_t n = blob.Read(done, want, buf.data());
    // Stops if the blob delivers nothing before total is reached; otherwise the loop would never
    // end.
    if (n == 0) break;
    write(buf.data(), n);
    done += n;
  }
}

}  // namespace

void TBlob::LoadFromStream(TStream* stream) {
  Clear();
  const int64_t size = stream->GetSize();
  // Blob positions and sizes are 32-bit, so a larger stream is refused before the cast below could
  // cut its size. The old value is already cleared by then.
  if (size < 0 || size > static_cast<int64_t>(UINT32_MAX)) throw EStreamError("Stream read error");
  if (size == 0) return;
  stream->SetPosition(0);
  LoadChunks(*this, static_cast<uint32_t>(size),
             [stream](uint8_t* buf, uint32_t want) { return stream->Read(buf, want) == static_cast<int64_t>(want); });
}

void TBlob::SaveToStream(TStream* stream) {
  // Emptying the stream first keeps the tail of a longer old content from remaining behind the new
  // value.
  stream->SetSize(0);
  stream->SetPosition(0);
  SaveChunks(*this, [stream](const uint8_t* buf, uint32_t n) { stream->WriteBuffer(buf, n); });
}

void TBlob::LoadFromFile(const std::string& fileName) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(fileName.c_str(), "rbe"));
  if (!f) throw EFileError(Utf8ToString("Cannot open file \"" + fileName + "\""));
  if (std::fseek(f.get(), 0, SEEK_END) != 0) throw EStreamError("Stream read error");
  const long size = std::ftell(f.get());
  if (size < 0 || static_cast<unsigned long>(size) > UINT32_MAX) throw EStreamError("Stream read error");
  std::rewind(f.get());
  // The old value is cleared only after the file has been opened and measured, so a failure up to
  // here leaves the blob unchanged.
  Clear();
  std::FILE* file = f.get();
  LoadChunks(*this, static_cast<uint32_t>(size),
             [file](uint8_t* buf, uint32_t want) { return std::fread(buf, 1, want, file) == want; });
}

void TBlob::SaveToFile(const std::string& fileName) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(fileName.c_str(), "wbe"));
  if (!f) throw EFileError(Utf8ToString("Cannot create file \"" + fileName + "\""));
  std::FILE* file = f.get();
  SaveChunks(*this, [file](const uint8_t* buf, uint32_t n) {
    if (std::fwrite(buf, 1, n, file) != n) throw EStreamError("Stream write error");
  });
  // Forces buffered bytes out while an error can still be raised; the deleter ignores the result
  // of fclose.
  if (std::fflush(f.get()) != 0) throw EStreamError("Stream write error");
}

TBytes TBlob::GetAsBytes() {
  TBytes result(GetSize());
  // A count of 0 asks for the whole value, and the resize keeps only what was delivered.
  if (!result.empty()) result.resize(Read(0, 0, result.data()));
  return result;
}

void TBlob::SetAsBytes(const TBytes& value) {
  // The rollback copy is saved once: by Clear for a non-null old value, otherwise by Write.
  Clear();
  Write(0, static_cast<uint32_t>(value.size()), value.data());
}

String TBlob::GetAsWideString() {
  if (FIsUnicode) {
    const uint32_t size = GetSize();
    // Rounds up so that an odd byte count fits: 5 bytes get 3 code units, and the unused sixth
    // byte stays zero.
    String s((size + 1) / 2, u'\0');
    if (size > 0) Read(0, 0, s.data());
    return s;
  }
  const TBytes bytes = GetAsBytes();
  return Utf8ToString(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void TBlob::SetAsWideString(const String& value) {
  if (FIsUnicode) {
    Clear();
    // Write counts bytes, and each UTF-16 code unit takes two.
    Write(0, static_cast<uint32_t>(value.size() * 2), value.data());
    return;
  }
  const std::string utf8 = StringToUtf8(value);
  SetAsBytes(TBytes(utf8.begin(), utf8.end()));
}

std::string TBlob::GetAsAnsiString() {
  if (FIsUnicode) return StringToUtf8(GetAsWideString());
  const TBytes bytes = GetAsBytes();
  return std::string(bytes.begin(), bytes.end());
}

void TBlob::SetAsAnsiString(const std::string& value) {
  if (FIsUnicode) {
    SetAsWideString(Utf8ToString(value));
    return;
  }
  Clear();
  Write(0, static_cast<uint32_t>(value.size()), value.data());
}

}  // namespace jvo
