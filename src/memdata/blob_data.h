// TCRBlobData: the bytes of one blob value as a chain of pieces.
//
// A piece is a 30-byte TPieceHeader followed by Size data bytes, of which
// the first Used are part of the value; the value is the concatenation of
// the used bytes of every piece in chain order. Large values read in chunks
// are stored without being copied into one block.
//
// TCRBlobData is a shared object: a TBlob holds one reference for its current
// value and may hold another as its rollback copy; two blobs may share one.
// Each object carries a 32-bit identity tag from a process-wide counter;
// a linked piece is tagged with its owner's identity.
//
// The 8-bit text form of a value is UTF-8 (the process's 8-bit code page);
// the position and size translations decode across piece boundaries, so a
// character split between two pieces is counted once.
//
// Positions, counts and sizes are unsigned 32-bit byte counts. Allocation
// failure raises EOutOfMemory and leaves the chain as it was.
#pragma once

#include <cstdint>

#include "memdata/shared_object.h"

namespace jvo {

#pragma pack(push, 1)
struct TPieceHeader {
  int32_t Blob;        // identity tag of the owner; 0 while not linked
  int32_t Size;        // capacity in data bytes
  int32_t Used;        // data bytes in use
  TPieceHeader* Prev;
  TPieceHeader* Next;
  uint16_t Test;       // not used
};
#pragma pack(pop)
static_assert(sizeof(TPieceHeader) == 30, "piece header layout");

using PPieceHeader = TPieceHeader*;

// The default capacity of new pieces: one 64 KiB allocation.
[[noreturn]] void RaiseBlobTooLarge();

constexpr int32_t kDefaultPieceSize = 65536 - static_cast<int32_t>(sizeof(TPieceHeader));

class TCRBlobData : public TSharedObject {
  JVO_CLASS(TCRBlobData, TSharedObject)
 public:
  TCRBlobData();

  static uint8_t* PieceData(PPieceHeader piece) { return reinterpret_cast<uint8_t*>(piece) + sizeof(TPieceHeader); }

  // AllocPiece: a new unlinked piece of size > 0 data bytes, from the
  // record store's pool (TMemPool), as its blocks and string pages are: the
  // pieces of values freed go to the next values instead of back to the
  // system and in again page by page. ReleasePieceMemory gives an unlinked
  // piece (or one of a chain being dropped) back; null does nothing.
  static void AllocPiece(PPieceHeader& piece, int32_t size);
  static void ReleasePieceMemory(PPieceHeader piece);
  // ReallocPiece: size 0 frees the piece (piece becomes null); another size
  // moves it to a new piece of that size (its used bytes copied, cut down to
  // the size) and relinks a linked piece.
  void ReallocPiece(PPieceHeader& piece, int32_t size);
  // FreePiece: unlinks a linked piece, then frees it.
  void FreePiece(PPieceHeader piece);
  // AppendPiece: tags the piece and links it after the last one. A value
  // would grow past 4 GiB - 1 bytes: raises "BLOB value exceeds 4 GB" and
  // the piece stays the caller's, unlinked.
  void AppendPiece(PPieceHeader piece);
  // DeletePiece: unlinks a piece of this object (assertion otherwise).
  void DeletePiece(PPieceHeader piece);
  void CompressPiece(PPieceHeader& piece);
  void Compress();

  // GetDataSize: the value's length; a value is never longer than 2^32 - 1.
  uint32_t GetDataSize() const;
  virtual uint32_t GetSize() const { return GetDataSize(); }
  // SetSize: a smaller value truncates; a larger one appends zero bytes.
  virtual void SetSize(uint32_t value);
  // Clear: no pieces, null flag set.
  virtual void Clear();
  // Truncate: cuts the value to newSize bytes; later pieces stay, empty.
  virtual void Truncate(uint32_t newSize);
  // Read: copies up to count bytes (0 = up to the end) from position into
  // dest; returns the number copied (0 when position is beyond the value).
  virtual uint32_t Read(uint32_t position, uint32_t count, void* dest) const;
  // Write: stores count bytes at position (moved to the end when beyond
  // it): existing bytes are overwritten and the value grows past its end.
  // Clears the null flag, also for count 0. A write that would end past
  // 2^32 - 1 bytes raises "BLOB value exceeds 4 GB" and changes nothing.
  virtual void Write(uint32_t position, uint32_t count, const void* source);

  bool IsEmpty() const { return FFirstPiece == nullptr || FFirstPiece->Used == 0; }
  bool IsNull() const { return FIsNull && IsEmpty(); }

  // Defrag: repacks into pieces of at least minPieceSize bytes (0 or more
  // than the length: one piece).
  void Defrag(uint32_t minPieceSize = 0);
  // CopyTo: dest takes over this object's chain and null flag; this object
  // keeps one compact piece with the same bytes.
  void CopyTo(TCRBlobData* dest);

  // Line ends: AddCR* turn a lone LF into CR LF; RemoveCR* turn CR LF into
  // LF. The String forms work on bytes, the Unicode forms on UTF-16 units.
  void AddCRString();
  void RemoveCRString();
  void AddCRUnicode();
  void RemoveCRUnicode();

  // TranslatePositionToAnsi: for a UTF-16 value, the UTF-16 byte offset of
  // the character boundary at 8-bit byte position. TranslatePositionToUni:
  // for an 8-bit value, the 8-bit offset of the UTF-16 byte position. A
  // position inside a character or beyond the value raises
  // "Invalid BLOB position".
  uint32_t TranslatePositionToAnsi(uint32_t position) const;
  uint32_t TranslatePositionToUni(uint32_t position) const;
  // GetSizeAnsi: bytes of the 8-bit form of a UTF-16 value; GetSizeUni:
  // bytes of the UTF-16 form of an 8-bit value.
  uint32_t GetSizeAnsi() const;
  uint32_t GetSizeUni() const;

  int32_t Identity() const { return FIdentity; }
  PPieceHeader FirstPiece() const { return FFirstPiece; }
  PPieceHeader LastPiece() const;

  PPieceHeader FFirstPiece = nullptr;
  int32_t FPieceSize = kDefaultPieceSize;
  bool FIsNull = true;

 protected:
  ~TCRBlobData() override;

 private:
  void FreeChain();
  template <class Unit>
  void ConvertLineEnds(bool add, bool crAtEndAdds);

  int32_t FIdentity;
};

}  // namespace jvo
