// TCRAlerter: the abstract base of a database event alerter, an object that
// listens on a connection for named server events and reports each arrival,
// or sends such events itself. The base holds the connection and the
// transaction (not owned), the event names, the active flag and the two
// callbacks; sending, starting and stopping belong to a derived alerter.
//
// Properties: only id 5 (AutoCommit) is accepted, and ignored, by SetProp;
// GetProp accepts no id. Other ids fail the layer's assertion.
#pragma once

#include <vector>

#include "access/cr_connection.h"
#include "access/cr_props.h"
#include "access/cr_transaction.h"
#include "rtl/method.h"

namespace jvo {

using TCRAlerterEventCallback = TMethod<void(const String& eventName, const String& message)>;
using TCRAlerterErrorCallback = TMethod<void(const Exception& e)>;

class TCRAlerter {
 public:
  TCRAlerter() = default;
  virtual ~TCRAlerter() = default;
  TCRAlerter(const TCRAlerter&) = delete;
  TCRAlerter& operator=(const TCRAlerter&) = delete;

  virtual void SetConnection(TCRConnection* value) { FConnection = value; }
  virtual void SetTransaction(TCRTransaction* value) { FTransaction = value; }
  virtual bool SetProp(int32_t prop, const Variant& value);
  virtual bool GetProp(int32_t prop, Variant& value);
  virtual void SendEvent(const String& eventName, const String& message) = 0;
  // Start / Stop: a derived alerter begins or ends listening for the events
  // of EventNames and sets or clears FActive.
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual bool IsActive() { return FActive; }

  std::vector<String>& EventNames() { return FEventNames; }

  TCRConnection* FConnection = nullptr;
  TCRTransaction* FTransaction = nullptr;
  std::vector<String> FEventNames;
  bool FActive = false;
  TCRAlerterEventCallback FOnEvent;
  TCRAlerterErrorCallback FOnError;
};

}  // namespace jvo
