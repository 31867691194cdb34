/*
 * Stores a byte value as a doubly linked chain of pool-allocated pieces, and reads, overwrites,
 * grows, cuts and repacks it. The length is not cached: GetDataSize adds up Used over the chain on
 * each call, so changing a piece's Used changes the value at once. Pieces begin unlinked with a
 * zero tag; AppendPiece gives them the owner's identity, and DeletePiece and ReallocPiece rely on
 * that tag to decide whether links need mending. Read and Write walk the chain with a running
 * value offset, while Defrag and CopyTo build replacement pieces before they give up the old ones.
 */
#include "memdata/blob_data.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "memdata/mem_pool.h"
#include "memdata/memdata_consts.h"
#include "rtl/exception.h"

namespace jvo {

namespace {

// Identity tags come from one process-wide counter; 0 means "not linked".
std::atomic<uint32_t> gBlobIdentity{0};

// fetch_add returns the old value, so the first tag is 1. When the counter wraps to 0 the loop
// draws again, because a zero tag would make linked pieces look unlinked. Relaxed order is enough:
// only the number itself must be distinct, no other data is published with it.
int32_t NextIdentity() {
  uint32_t v;
  do {
    v = gBlobIdentity.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (v == 0);
  return static_cast<int32_t>(v);
}

}  // namespace

void RaiseBlobTooLarge() { throw Exception(SBlobTooLarge); }

TCRBlobData::TCRBlobData() : FIdentity(NextIdentity()) {}

TCRBlobData::~TCRBlobData() { FreeChain(); }

// Drops the pieces without unlinking them one by one and leaves FIsNull alone; callers that mean
// null set it themselves.
void TCRBlobData::FreeChain() {
  PPieceHeader piece = FFirstPiece;
  while (piece != nullptr) {
    PPieceHeader next = piece->Next;
    ReleasePieceMemory(piece);
    piece = next;
  }
  FFirstPiece = nullptr;
}

void TCRBlobData::ReleasePieceMemory(PPieceHeader piece) {
  // The byte count handed back is rebuilt from Size, so Size must stay what AllocPiece was given
  // for as long as the piece holds its memory.
  if (piece != nullptr) TMemPool::Global().Give(piece, static_cast<size_t>(piece->Size) + sizeof(TPieceHeader));
}

void TCRBlobData::AllocPiece(PPieceHeader& piece, int32_t size) {
  JVO_ASSERT(size > 0, kMemDataUnit);
  piece = static_cast<PPieceHeader>(TMemPool::Global().Take(static_cast<size_t>(size) + sizeof(TPieceHeader)));
  piece->Blob = 0;
  piece->Size = size;
  piece->Used = 0;
  piece->Prev = nullptr;
  piece->Next = nullptr;
  piece->Test = 0;
}

void TCRBlobData::ReallocPiece(PPieceHeader& piece, int32_t size) {
  if (size == 0) {
    FreePiece(piece);
    piece = nullptr;
    return;
  }
  JVO_ASSERT(size > 0, kMemDataUnit);
  if (size == piece->Size) return;
  auto* np = static_cast<PPieceHeader>(TMemPool::Global().Take(static_cast<size_t>(size) + sizeof(TPieceHeader)));
  // The header is copied along with the data, so the new piece inherits the tag, Prev and Next
  // that the relinking below depends on.
  std::memcpy(np, piece, sizeof(TPieceHeader) + static_cast<size_t>(std::min(piece->Used, size)));
  ReleasePieceMemory(piece);
  np->Size = size;
  if (np->Used > size) np->Used = size;
  // A linked piece's neighbours, or FFirstPiece, still point at the released memory until these
  // lines redirect them.
  if (np->Blob != 0) {
    if (np->Prev != nullptr) np->Prev->Next = np;
    else FFirstPiece = np;
    if (np->Next != nullptr) np->Next->Prev = np;
  }
  piece = np;
}

void TCRBlobData::FreePiece(PPieceHeader piece) {
  if (piece == nullptr) return;
  if (piece->Blob != 0) DeletePiece(piece);
  ReleasePieceMemory(piece);
}

PPieceHeader TCRBlobData::LastPiece() const {
  PPieceHeader piece = FFirstPiece;
  if (piece == nullptr) return nullptr;
  while (piece->Next != nullptr) piece = piece->Next;
  return piece;
}

void TCRBlobData::AppendPiece(PPieceHeader piece) {
  // Used must be final before the call, since it is what the limit check counts. The check
  // precedes any change to the piece or the chain.
  if (static_cast<uint64_t>(GetDataSize()) + static_cast<uint32_t>(piece->Used) > UINT32_MAX) RaiseBlobTooLarge();
  piece->Blob = FIdentity;
  piece->Next = nullptr;
  PPieceHeader last = LastPiece();
  piece->Prev = last;
  if (last == nullptr) FFirstPiece = piece;
  else last->Next = piece;
}

// Only unlinks; the memory stays allocated. Clearing the links and tag lets the piece be appended
// again or released.
void TCRBlobData::DeletePiece(PPieceHeader piece) {
  JVO_ASSERT(piece->Blob == FIdentity, kMemDataUnit);
  if (FFirstPiece == piece) FFirstPiece = piece->Next;
  if (piece->Prev != nullptr) piece->Prev->Next = piece->Next;
  if (piece->Next != nullptr) piece->Next->Prev = piece->Prev;
  piece->Prev = nullptr;
  piece->Next = nullptr;
  piece->Blob = 0;
}

void TCRBlobData::CompressPiece(PPieceHeader& piece) {
  // A piece with Used 0 is freed here and the caller's pointer becomes null.
  if (piece->Used < piece->Size) ReallocPiece(piece, piece->Used);
}

void TCRBlobData::Compress() {
  PPieceHeader piece = FFirstPiece;
  while (piece != nullptr) {
    // Taken first because CompressPiece may move or free the current piece; the following piece
    // itself stays where it is.
    PPieceHeader next = piece->Next;
    CompressPiece(piece);
    piece = next;
  }
}

uint32_t TCRBlobData::GetDataSize() const {
  uint64_t size = 0;
  for (PPieceHeader piece = FFirstPiece; piece != nullptr; piece = piece->Next) size += static_cast<uint32_t>(piece->Used);
  // Write and AppendPiece keep the sum in range; a value that got past them
  // is refused rather than reported modulo 2^32.
  if (size > UINT32_MAX) RaiseBlobTooLarge();
  return static_cast<uint32_t>(size);
}

uint32_t TCRBlobData::Read(uint32_t position, uint32_t count, void* dest) const {
  if (FFirstPiece == nullptr) return 0;
  const uint32_t length = GetDataSize();
  if (position > length) return 0;
  const uint32_t avail = length - position;
  // Example with pieces of 10 and 20 bytes: Read(5, 10) gives end 15, copies bytes 5 to 9 from the
  // first piece, then the first 5 bytes of the second, and returns 10.
  if (count == 0 || count > avail) count = avail;
  const uint64_t end = static_cast<uint64_t>(position) + count;
  auto* out = static_cast<uint8_t*>(dest);
  uint32_t copied = 0;
  uint64_t start = 0;
  for (PPieceHeader piece = FFirstPiece; piece != nullptr && start < end; piece = piece->Next) {
    const uint64_t pieceEnd = start + static_cast<uint32_t>(piece->Used);
    if (pieceEnd > position) {
      const uint64_t from = std::max<uint64_t>(position, start);
      const uint64_t to = std::min<uint64_t>(end, pieceEnd);
      std::memcpy(out + copied, PieceData(piece) + (from - start), static_cast<size_t>(to - from));
      copied += static_cast<uint32_t>(to - from);
    }
    start = pieceEnd;
  }
  return copied;
}

void TCRBlobData::Write(uint32_t position, uint32_t count, const void* source) {
  uint64_t length = GetDataSize();
  uint64_t pos = std::min<uint64_t>(position, length);
  // The sum is 64-bit, so it cannot wrap. Passing here also means the AppendPiece calls below stay
  // within the limit.
  if (pos + count > UINT32_MAX) RaiseBlobTooLarge();  // before anything changes
  FIsNull = false;
  uint64_t remaining = count;
  const auto* src = static_cast<const uint8_t*>(source);
  uint64_t t = 0;  // value offset of the current piece
  PPieceHeader piece = FFirstPiece;
  PPieceHeader prev = nullptr;
  while (remaining > 0) {
    if (piece == nullptr) {
      PPieceHeader np;
      // A new piece is no larger than what is left to write, so small values don't take a full
      // FPieceSize.
      AllocPiece(np, static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(std::max(FPieceSize, 1)), remaining)));
      AppendPiece(np);
      piece = np;
    }
    const uint64_t used = static_cast<uint32_t>(piece->Used);
    // Only a piece with nothing after it may grow into its spare capacity;
    // inside the value a write overwrites, it never inserts.
    const uint64_t extent = (t + used == length) ? static_cast<uint32_t>(piece->Size) : used;
    if (pos < t + extent) {
      const uint64_t r = pos - t;
      // Holds because pos was capped at the length: growth starts right at the used bytes and
      // leaves no uninitialised gap.
      JVO_ASSERT(r <= used, kMemDataUnit);
      const uint64_t len = std::min(remaining, extent - r);
      std::memcpy(PieceData(piece) + r, src, static_cast<size_t>(len));
      // Example: a last piece with Size 100 and Used 60 gets Write(50, 80). It takes 50 bytes,
      // Used becomes 100 and length grows by 40; the other 30 bytes go to the next piece.
      if (r + len > used) {
        length += r + len - used;
        piece->Used = static_cast<int32_t>(r + len);
      }
      pos += len;
      remaining -= len;
      src += len;
    }
    // Uses the updated Used, so t matches pos when the write carries on in the next piece.
    t += static_cast<uint32_t>(piece->Used);
    prev = piece;
    piece = piece->Next;
  }
  (void)prev;
}

void TCRBlobData::SetSize(uint32_t value) {
  const uint32_t size = GetDataSize();
  if (value < size) {
    Truncate(value);
  } else if (value > size) {
    const uint32_t diff = value - size;
    JVO_ASSERT(diff <= static_cast<uint32_t>(INT32_MAX), kMemDataUnit);
    // Growth goes into one new piece of exactly the missing size, even if the last piece has spare
    // capacity: from 10 to 25 bytes appends 15 zero bytes.
    PPieceHeader piece;
    AllocPiece(piece, static_cast<int32_t>(diff));
    std::memset(PieceData(piece), 0, diff);
    piece->Used = static_cast<int32_t>(diff);
    AppendPiece(piece);
  }
}

void TCRBlobData::Clear() {
  Truncate(0);
  // Truncate(0) drops the pieces but keeps the flag, which is how an empty value differs from a
  // null one.
  FIsNull = true;
}

void TCRBlobData::Truncate(uint32_t newSize) {
  if (newSize == 0) {
    FreeChain();
    return;
  }
  uint64_t s = 0;
  for (PPieceHeader piece = FFirstPiece; piece != nullptr; piece = piece->Next) {
    // Pieces of 10, 10 and 10 cut to 15 end with Used 10, 5 and 0. Once the cut is reached s
    // equals newSize, so each later piece gets 0. Capacity is kept and Write can fill it again.
    if (newSize < s + static_cast<uint32_t>(piece->Used)) piece->Used = static_cast<int32_t>(newSize - s);
    s += static_cast<uint32_t>(piece->Used);
  }
}

void TCRBlobData::Defrag(uint32_t minPieceSize) {
  if (FFirstPiece == nullptr) return;
  const uint32_t length = GetDataSize();
  if (minPieceSize == 0 || minPieceSize > length) minPieceSize = length;
  uint32_t rest = length;
  uint32_t offset = 0;  // value offset of the current piece
  PPieceHeader piece = FFirstPiece;
  while (piece != nullptr) {
    PPieceHeader next = piece->Next;
    const uint32_t used = static_cast<uint32_t>(piece->Used);
    if (used == 0) {
      FreePiece(piece);
    } else if (used >= minPieceSize || used == rest) {
      rest -= used;
      offset += used;
    } else {
      break;
    }
    piece = next;
  }
  if (piece == nullptr) return;
  // Repack the rest of the value (rest bytes from offset) into new pieces of
  // minPieceSize bytes, then put them in place of the old tail.
  PPieceHeader newFirst = nullptr;
  PPieceHeader newLast = nullptr;
  try {
    uint32_t done = 0;
    while (done < rest) {
      PPieceHeader np;
      AllocPiece(np, static_cast<int32_t>(minPieceSize));
      // Reads from the old chain, which is still complete; the new pieces remain untagged and
      // outside it until the copy has succeeded.
      const uint32_t n = Read(offset + done, std::min(minPieceSize, rest - done), PieceData(np));
      np->Used = static_cast<int32_t>(n);
      np->Prev = newLast;
      if (newLast != nullptr) newLast->Next = np;
      else newFirst = np;
      newLast = np;
      done += n;
      if (n == 0) break;
    }
  } catch (...) {
    while (newFirst != nullptr) {
      PPieceHeader n = newFirst->Next;
      ReleasePieceMemory(newFirst);
      newFirst = n;
    }
    throw;
  }
  PPieceHeader before = piece->Prev;
  // The old tail goes before the new pieces are appended, otherwise its bytes would count twice
  // towards the size limit.
  while (piece != nullptr) {
    PPieceHeader n = piece->Next;
    FreePiece(piece);
    piece = n;
  }
  (void)before;
  for (PPieceHeader np = newFirst; np != nullptr;) {
    // Saved first because AppendPiece resets Next.
    PPieceHeader n = np->Next;
    AppendPiece(np);
    np = n;
  }
}

void TCRBlobData::CopyTo(TCRBlobData* dest) {
  dest->Truncate(0);
  dest->FIsNull = FIsNull;
  if (FFirstPiece == nullptr) return;
  const uint32_t length = GetDataSize();
  PPieceHeader compact = nullptr;
  if (length > 0) {
    // Made while this object still owns its chain, so a failed allocation leaves its pieces in
    // place.
    AllocPiece(compact, static_cast<int32_t>(length));
    compact->Used = static_cast<int32_t>(Read(0, length, PieceData(compact)));
  }
  // dest takes over the chain unchanged.
  PPieceHeader piece = FFirstPiece;
  FFirstPiece = nullptr;
  while (piece != nullptr) {
    PPieceHeader next = piece->Next;
    // Appending retags each piece with dest's identity, without which dest's DeletePiece would
    // assert.
    dest->AppendPiece(piece);
    piece = next;
  }
  if (compact != nullptr) AppendPiece(compact);
}

}  // namespace jvo
