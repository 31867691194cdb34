// TBlob: the value object of a blob field (Blob, Memo, WideMemo).
//
// A record's 8-bit slot holds the blob's address; the blob is a shared
// object, so a record and its rollback copy can share it. The bytes live in
// a TCRBlobData (FData, never null while the blob lives); IsUnicode tells
// whether they are UTF-16 text or 8-bit text/raw bytes (8-bit text is
// UTF-8).
//
// Cached mode (RollbackEnabled): the first change (Write, Clear of a
// non-null value, Truncate, AddCR, RemoveCR) saves the old value as the
// rollback copy; Commit drops it, Cancel returns to it. UseRollback(true)
// shows the rollback copy as the value until it is turned off again.
//
// Errors: "Invalid BLOB" on a destroyed object, "Blob must be in cached
// mode", "Cannot change IsUnicode if Size > 0", "Invalid BLOB position" from
// the translations; LoadFromStream/LoadFromFile raise EStreamError when the
// source delivers fewer bytes than it announced.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/stream.h"
#include "memdata/blob_data.h"
#include "rtl/ustring.h"

namespace jvo {

class TBlob : public TSharedObject {
  JVO_CLASS(TBlob, TSharedObject)
 public:
  explicit TBlob(bool isUnicode = false);

  static constexpr uint8_t kValidMarker = 0xDD;

  virtual TBlob* CreateInstance() const;
  virtual TCRBlobData* CreateBlobData() const;
  virtual void CheckValue() {}
  virtual void SaveRollback();
  virtual uint32_t GetSize() const;
  virtual void SetSize(uint32_t value);
  virtual void SetIsUnicode(bool value);
  virtual uint32_t GetSizeAnsi() const;
  virtual uint32_t GetSizeUni() const;
  virtual void FreeBlob() {}
  virtual uint32_t Read(uint32_t position, uint32_t count, void* dest);
  virtual void Write(uint32_t position, uint32_t count, const void* source);
  virtual void Clear();
  virtual void Truncate(uint32_t newSize);
  virtual void Defrag(uint32_t minPieceSize = 0);
  virtual void Commit();
  virtual void Cancel();

  // Clone: a new blob of the same kind that shares the rollback copy
  // (fromRollback, when one exists), the current data (cloneData) or
  // nothing.
  TBlob* Clone(bool fromRollback = false, bool cloneData = true);
  // Assign: Clear, then a copy of source's value and IsUnicode.
  void Assign(TBlob* source);

  bool IsEmpty();
  bool IsNull();
  void AddCR();
  void RemoveCR();

  // LoadFromStream: the whole stream (from its start) becomes the value;
  // a stream that delivers fewer bytes than its size raises EStreamError
  // and nothing unread is stored. SaveToStream: the stream is emptied and
  // receives the value.
  virtual void LoadFromStream(TStream* stream);
  virtual void SaveToStream(TStream* stream);
  // Whole-file access. LoadFromFile raises EFileError when the file cannot
  // be opened and EStreamError on a short read; SaveToFile raises
  // EFileError/EStreamError.
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName);

  TCRBlobData* GetData() const { return FData; }
  // SetData: shares value (not null) as the current data; not while
  // UseRollback is on.
  void SetData(TCRBlobData* value);
  static void AssignBlobData(TBlob* dest, TBlob* source) { dest->SetData(source->GetData()); }

  void EnableRollback() { FNeedRollback = true; }
  bool CanRollback() const { return FRollback != nullptr; }
  bool RollbackEnabled() const { return FNeedRollback; }
  void SetRollbackEnabled(bool value) { FNeedRollback = value; }
  bool GetUseRollback() const { return FStoredData != nullptr; }
  void SetUseRollback(bool value);
  bool IsUnicode() const { return FIsUnicode; }
  int32_t PieceSize() const { return FData->FPieceSize; }
  void SetPieceSize(int32_t value) { FData->FPieceSize = value > 0 ? value : kDefaultPieceSize; }
  PPieceHeader FirstPiece() const { return FData->FFirstPiece; }
  // Piece operations of the current data.
  static void AllocPiece(PPieceHeader& piece, int32_t size) { TCRBlobData::AllocPiece(piece, size); }
  void ReallocPiece(PPieceHeader& piece, int32_t size) { FData->ReallocPiece(piece, size); }
  void FreePiece(PPieceHeader piece) { FData->FreePiece(piece); }
  void AppendPiece(PPieceHeader piece) { FData->AppendPiece(piece); }
  void DeletePiece(PPieceHeader piece) { FData->DeletePiece(piece); }
  void CompressPiece(PPieceHeader& piece) { FData->CompressPiece(piece); }
  void Compress() { FData->Compress(); }

  uint32_t TranslatePositionToUni(uint32_t position) const;
  uint32_t TranslatePositionToAnsi(uint32_t position) const;

  TBytes GetAsBytes();
  void SetAsBytes(const TBytes& value);
  String GetAsWideString();
  void SetAsWideString(const String& value);
  String GetAsString() { return GetAsWideString(); }
  void SetAsString(const String& value) { SetAsWideString(value); }
  // AsAnsiString: 8-bit (UTF-8) text; a UTF-16 blob converts.
  std::string GetAsAnsiString();
  void SetAsAnsiString(const std::string& value);

  void CheckBlobValid() const;

  TCRBlobData* FData;
  bool FIsUnicode;
  bool FNeedRollback = false;
  TCRBlobData* FRollback = nullptr;
  TCRBlobData* FStoredData = nullptr;
  uint8_t Test = kValidMarker;

 protected:
  ~TBlob() override;
  void SaveRollbackIfDue() {
    if (FNeedRollback && FRollback == nullptr) SaveRollback();
  }
  // ConvertLineEnds: AddCR (addCR) or RemoveCR in the blob's character
  // width, saving the rollback copy first when one is due.
  void ConvertLineEnds(bool addCR);
};

// TCompressedBlob: the class the record store creates for blob fields.
class TCompressedBlob : public TBlob {
  JVO_CLASS(TCompressedBlob, TBlob)
 public:
  using TBlob::TBlob;

 protected:
  ~TCompressedBlob() override = default;
};

}  // namespace jvo
