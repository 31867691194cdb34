// TCRVioHandler over a test handler that records what reaches it.
#include "transport/cr_vio_handler.h"

#include <gtest/gtest.h>

#include <cstring>

namespace jvo {
namespace {

// Stores what Connect receives and counts the other calls. Read is deliberately left out, so that
// the test can reach the base class's failing version.
class TRecordingHandler : public TCRIOHandler {
 public:
  std::unique_ptr<THandlerObject> Connect(const String& Server, int32_t Port, THttpOptions* HttpOptions,
                                          TSSLOptions* SSLOptions, TSSHOptions*, TIPVersion,
                                          int32_t Timeout) override {
    ConnectedTo = Server + u":" + IntToStr(Port);
    ConnectTimeout = Timeout;
    SeenUrl = HttpOptions->Url;
    SeenCA = SSLOptions->CA;
    return std::make_unique<THandlerObject>();
  }
  void Disconnect(THandlerObject*) override { ++Disconnects; }
  void SetTimeout(THandlerObject*, int32_t Value) override { Timeouts.push_back(Value); }
  // Answers -1 until a time-out has been set, which keeps unset apart from any value used below.
  int32_t GetTimeout(THandlerObject*) override { return Timeouts.empty() ? -1 : Timeouts.back(); }
  int32_t Write(THandlerObject*, const uint8_t*, int32_t, int32_t Count) override { return Count; }

  String ConnectedTo, SeenUrl, SeenCA;
  int Disconnects = 0;
  int32_t ConnectTimeout = -1;
  std::vector<int32_t> Timeouts;
};

TEST(CRVioHandler, DelegatesToHandlerWithCopiedOptions) {
  TRecordingHandler handler;
  auto http = std::make_unique<THttpOptions>();
  http->Url = u"https://tunnel";
  auto ssl = std::make_unique<TSSLOptions>();
  ssl->CA = u"ca.pem";
  TCRVioHandler vio(u"srv", 1433, &handler, http.get(), ssl.get(), nullptr, ivIPv4);
  // Both records are destroyed before Connect, so the values the handler sees later can only come
  // from copies held by the transport.
  http.reset();
  ssl.reset();

  uint8_t buf[4] = {};
  EXPECT_EQ(vio.Read(buf, 0, 4), 0) << "no handle: the handler is not called";
  EXPECT_EQ(vio.Write(buf, 0, 4), 0);
  EXPECT_FALSE(vio.WaitForData(0));
  EXPECT_TRUE(vio.GetConnected());
  // There is no handle yet, so the transport keeps the value itself and passes it on when it
  // connects.
  vio.SetTimeout(15);
  EXPECT_EQ(vio.GetTimeout(), 15);

  vio.Connect();
  EXPECT_EQ(handler.ConnectedTo, u"srv:1433");
  EXPECT_EQ(handler.SeenUrl, u"https://tunnel");
  EXPECT_EQ(handler.SeenCA, u"ca.pem");
  EXPECT_EQ(handler.ConnectTimeout, 15) << "the time-out bounds the connect itself";
  // Connecting also sets the time-out on the new handle, exactly once; the earlier SetTimeout did
  // not reach the handler.
  EXPECT_EQ(handler.Timeouts, (std::vector<int32_t>{15}));
  vio.SetTimeout(20);
  // Once a handle exists, a change goes straight to the handler.
  EXPECT_EQ(handler.Timeouts.back(), 20);
  vio.Connect();
  EXPECT_EQ(handler.ConnectTimeout, 20) << "a new connect takes the time-out set since";
  EXPECT_EQ(vio.Write(buf, 0, 4), 4);
  try {
    vio.Read(buf, 0, 4);
    FAIL();
  } catch (const EAssertionFailed& e) {
    EXPECT_NE(StringToUtf8(e.Message()).find("Not overriden in an inherited class"), std::string::npos);
  }
  EXPECT_THROW(vio.WriteNoWait(buf, 0, 4), EAssertionFailed);
  EXPECT_THROW(vio.BeginReceive(buf, 0, 4, nullptr), Exception) << "receive flag set at creation";

  int fired = 0;
  vio.SetOnClose([&](TCRVio*) { ++fired; });
  vio.Close();
  // Close disconnects the current handle only: one call, although Connect ran twice.
  EXPECT_EQ(handler.Disconnects, 1);
  // Unlike the TCP transport, this one does not raise OnClose, and it reports itself connected
  // even after Close.
  EXPECT_EQ(fired, 0);
  EXPECT_TRUE(vio.GetConnected());
}

TEST(CRIOHandler, BaseOperationsFailAndClientsRegister) {
  TRecordingHandler handler;
  THandlerObject h;
  // The qualified calls bypass virtual dispatch and run the base versions, whatever the recording
  // handler overrides.
  EXPECT_FALSE(handler.TCRIOHandler::GetIsSecure(&h));
  EXPECT_TRUE(handler.GetHandlerType().empty());
  EXPECT_THROW(handler.TCRIOHandler::Renegotiate(&h), EAssertionFailed);
  EXPECT_THROW(handler.TCRIOHandler::WaitForData(&h, 0), EAssertionFailed);
  TObject a, b;
  TCRIOHandlerUtils::RegisterClient(&handler, &a);
  TCRIOHandlerUtils::RegisterClient(&handler, &b);
  TCRIOHandlerUtils::RegisterClient(&handler, &a);
  TCRIOHandlerUtils::UnRegisterClient(&handler, &a);
  // Registering does not filter duplicates, and unregistering removes the first match only: a, b,
  // a becomes b, a.
  EXPECT_EQ(handler.FList, (std::vector<TObject*>{&b, &a}));
}

}  // namespace
}  // namespace jvo
