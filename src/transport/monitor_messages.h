// Messages of the SQL monitor protocol: a one-way TCP stream from the driver
// to the external monitor tool. Every message is its type (4-byte big-endian
// integer) followed by its body; integers and times are 4 bytes big-endian,
// strings a 4-byte big-endian byte count then that many UTF-8 bytes.
//
// Types: 1 event message, 2 startup message, 4 event start, 5 event end,
// 6 keep-alive (no body). Each class writes its parent's body first; Read
// reads the same fields in the same order (the type is read by whoever picks
// the class). The library only writes; Read serves the monitor side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "rtl/ustring.h"

namespace jvo {

// TMessagePacker: the abstract writer.
class TMessagePacker {
 public:
  virtual ~TMessagePacker() = default;
  virtual void WriteByte(uint8_t Value) = 0;
  virtual void WriteInteger(int32_t Value) = 0;
  virtual void WriteString(const String& Value) = 0;
};

// TMessageUnPacker: the abstract reader; each call raises when the input
// cannot supply the value.
class TMessageUnPacker {
 public:
  virtual ~TMessageUnPacker() = default;
  virtual void ReadByte(uint8_t& Value) = 0;
  virtual void ReadInteger(int32_t& Value) = 0;
  virtual void ReadCardinal(uint32_t& Value) = 0;
  virtual void ReadString(String& Value) = 0;
};

struct TMsgSQLParam {
  String Name;
  String DataType;
  String ParamType;
  String Value;
};
using TMsgSQLParams = std::vector<TMsgSQLParam>;

enum : int32_t {
  mtEventMessage = 1,
  mtStartupMessage = 2,
  mtEventStartMessage = 4,
  mtEventEndMessage = 5,
  mtKeepAlive = 6,
};

class TMonitorMessage {
 public:
  explicit TMonitorMessage(int32_t AMessageType) : MessageType(AMessageType) {}
  virtual ~TMonitorMessage() = default;
  virtual void Write(TMessagePacker& Packer) const;
  virtual void Read(TMessageUnPacker& Packer);
  // Footprint: the bytes the message's texts hold in memory (what a queue
  // of messages is bounded by).
  virtual size_t Footprint() const { return sizeof(*this); }

  int32_t MessageType;
  int32_t ProcessId = 0;
};

class TEventMessage : public TMonitorMessage {
 public:
  TEventMessage() : TMonitorMessage(mtEventMessage) {}
  void Write(TMessagePacker& Packer) const override;
  void Read(TMessageUnPacker& Packer) override;
  size_t Footprint() const override;

  int32_t EventType = 0;
  String Description;
  double TimeStamp = 0;  // not sent
  int32_t Index = 0;     // not sent

 protected:
  explicit TEventMessage(int32_t AMessageType) : TMonitorMessage(AMessageType) {}
};

class TStartupMessage : public TEventMessage {
 public:
  TStartupMessage() : TEventMessage(mtStartupMessage) {}
  void Write(TMessagePacker& Packer) const override;
  void Read(TMessageUnPacker& Packer) override;

  String ExeName;
  String Host;  // not sent
};

class TEventEndMessage;
class TEventSender;
class TCallStackItem;

// TMonitorObjectRef: the object an event is about and its parent, as the
// driver describes them to the monitor (the event start message carries it).
struct TMonitorObjectRef {
  int32_t ObjectID = 0;
  String ObjectName;
  int32_t ObjectType = 0;
  String ObjectTypeName;
  int32_t ParentID = 0;
  String ParentName;
  int32_t ParentType = 0;
  String ParentTypeName;
};

class TEventStartMessage : public TEventMessage, public TMonitorObjectRef {
 public:
  TEventStartMessage() : TEventMessage(mtEventStartMessage) {}
  void Write(TMessagePacker& Packer) const override;
  void Read(TMessageUnPacker& Packer) override;
  size_t Footprint() const override;
  // SetSQL: the statement; set the description first. When the description
  // already holds it near its start (an execute's description is
  // "Execute: " and the statement), the message keeps only where it stands
  // there: a queued statement is held once, and written twice.
  void SetSQL(const String& Value);
  // StatementText: the statement as written.
  String StatementText() const;

  int32_t EventID = 0;
  uint32_t StartTime = 0;
  // SQL: the statement as read, or as set while the description does not
  // hold it (else empty, and SQLAt/SQLLength point into Description).
  String SQL;
  size_t SQLAt = String::npos;
  size_t SQLLength = 0;
  TMsgSQLParams Params;
  std::vector<String> CallStack;
  // Monitor side only; never sent, not owned.
  TEventSender* SenderObject = nullptr;
  TEventEndMessage* EndEvent = nullptr;
  TCallStackItem* CallStackItem = nullptr;
};

class TEventEndMessage : public TEventMessage {
 public:
  TEventEndMessage() : TEventMessage(mtEventEndMessage) {}
  void Write(TMessagePacker& Packer) const override;
  void Read(TMessageUnPacker& Packer) override;
  size_t Footprint() const override;

  int32_t EventID = 0;
  uint32_t EndTime = 0;
  int32_t Failed = 0;
  String ErrorText;
  TMsgSQLParams Params;
  int32_t RowsAffected = 0;
};

// TEventSender: the monitor side's record of an object that sends events.
class TEventSender {
 public:
  int32_t ID = 0;
  bool Deleted = false;
  String Name;
  int32_t ObjectType = 0;
  String TypeName;
  TEventSender* Parent = nullptr;
  bool Highlighted = false;
};

// TCallStackItem: a node of the monitor side's call-stack tree; it owns its
// children. Its parent can be set only while it has none (assertion).
class TCallStackItem {
 public:
  TCallStackItem() = default;
  TCallStackItem(const TCallStackItem&) = delete;
  TCallStackItem& operator=(const TCallStackItem&) = delete;

  TCallStackItem* Parent() const { return FParent; }
  // SetParent: appends this item to Value's children, which then own it.
  void SetParent(TCallStackItem* Value);
  bool ExcludedFromTree() const { return Excluded || Shortened; }
  TCallStackItem* ParentNotExcluded() const;
  TCallStackItem* ParentNotExcludedFromTree() const;

  String Name;
  std::vector<std::unique_ptr<TCallStackItem>> Childs;
  bool Excluded = false;
  bool Shortened = false;
  bool Highlighted = false;

 private:
  TCallStackItem* FParent = nullptr;
};

}  // namespace jvo
