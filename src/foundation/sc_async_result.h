// IScAsyncResult: the result of an asynchronous operation, one interface for
// every layer (the transports pass null for it; the TLS layer's TAsyncResult
// implements it).
#pragma once

namespace jvo {

class TEvent;

class IScAsyncResult {
 public:
  virtual ~IScAsyncResult() = default;
  virtual void* get_AsyncState() const = 0;
  virtual TEvent* get_AsyncWaitHandle() = 0;
  virtual bool get_IsCompleted() const = 0;
};

}  // namespace jvo
