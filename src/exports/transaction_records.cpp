// The memory of transaction handles. A transaction handle is the address of
// its record (the header lets the host read the descriptor there), so a
// stale handle could only be told from a newer transaction's if the two
// never share an address. Records are therefore cut, in order, from
// regions of address space that are never given back: an address, once
// used, is never used again. A page whose records were all cut and all
// freed gives its memory back to the system (its addresses stay mapped and
// read zeros), so memory stays bounded by the live transactions; only the
// address space grows, 64 MiB a million transactions. A fork copies the
// regions as they are (the child's handles are the parent's); the lock is
// held across it. Unloading the library unmaps the regions when no record
// is alive (a process that ends with transactions open keeps them).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "exports/handles.h"
#include "rtl/fork_locks.h"

namespace jvo::exports {

namespace {

constexpr size_t kRecordBytes = 64;
static_assert(sizeof(TCRSQLTransaction) <= kRecordBytes, "a transaction record fits its cell");
constexpr size_t kRegionBytes = size_t(64) << 20;

// TTransactionRecords: the region records are cut from, the next free
// cell, and the live records of each page not yet given back.
struct TTransactionRecords {
  TForkSafeMutex Lock{frInner};
  uint8_t* Next = nullptr;  // the next cell (null: no region yet)
  uint8_t* End = nullptr;   // the end of the current region
  std::unordered_map<uintptr_t, uint32_t> Live;  // page address -> records alive in it
  std::vector<void*> Regions;  // every region mapped
  ~TTransactionRecords() {
    for (const auto& page : Live)
      if (page.second != 0) return;
    for (void* region : Regions) munmap(region, kRegionBytes);
  }
};

// Made while the library loads, destroyed when it unloads.
TTransactionRecords gRecords;

TTransactionRecords& Records() { return gRecords; }

size_t PageBytes() {
  static const size_t page = size_t(sysconf(_SC_PAGESIZE));
  return page;
}

namespace {
// Made while the library loads, so a fork never meets it half made.
[[maybe_unused]] const bool gTransactionRecordsAtLoad = (static_cast<void>(PageBytes()), true);
}  // namespace

uintptr_t PageOf(const void* p) { return reinterpret_cast<uintptr_t>(p) & ~(uintptr_t(PageBytes()) - 1); }

// GiveBack: the memory of a page whose every cell was cut and freed.
void GiveBack(uintptr_t page) { madvise(reinterpret_cast<void*>(page), PageBytes(), MADV_DONTNEED); }

}  // namespace

TCRSQLTransaction* NewTransactionRecord(TCRSQLConnection* connection) {
  TTransactionRecords& r = Records();
  const std::lock_guard<TForkSafeMutex> lock(r.Lock);
  if (r.Next == r.End) {
    r.Regions.reserve(r.Regions.size() + 1);  // may raise: nothing is mapped then
    void* region = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                        -1, 0);
    if (region == MAP_FAILED) throw std::bad_alloc();
    r.Regions.push_back(region);
    r.Next = static_cast<uint8_t*>(region);
    r.End = r.Next + kRegionBytes;
  }
  uint8_t* cell = r.Next;
  ++r.Live[PageOf(cell)];  // may raise: nothing is cut then
  r.Next += kRecordBytes;
  return new (cell) TCRSQLTransaction{{}, connection};
}

void FreeTransactionRecord(TCRSQLTransaction* record) noexcept {
  if (record == nullptr) return;
  record->~TCRSQLTransaction();
  TTransactionRecords& r = Records();
  const std::lock_guard<TForkSafeMutex> lock(r.Lock);
  const uintptr_t page = PageOf(record);
  const auto it = r.Live.find(page);
  if (it == r.Live.end() || --it->second != 0) return;
  // Every record of the page is gone; it goes back once no later record
  // can be cut from it.
  if (PageOf(r.Next) != page || r.Next == r.End) {
    r.Live.erase(it);
    GiveBack(page);
  }
}

}  // namespace jvo::exports
