// THostileRelay: a loopback relay between the test host and the test
// server that answers the SQL batches a tag marks ("/*hostile:NAME*/") with
// a token stream of the test's own, and passes everything else on; and the
// token bytes to build such answers from (protocol 7.4).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "loopback_relay.h"

namespace jvo::test::hostile {

using TBytes = std::vector<uint8_t>;

// ---- token bytes ----

inline void U8(TBytes& b, uint32_t v) { b.push_back(uint8_t(v)); }
inline void U16(TBytes& b, uint32_t v) {
  U8(b, v);
  U8(b, v >> 8);
}
inline void U32(TBytes& b, uint32_t v) {
  U16(b, v);
  U16(b, v >> 16);
}
inline void U64(TBytes& b, uint64_t v) {
  U32(b, uint32_t(v));
  U32(b, uint32_t(v >> 32));
}
inline void Units(TBytes& b, const std::u16string& s) {
  for (char16_t c : s) U16(b, c);
}
inline void USVarChar(TBytes& b, const std::u16string& s) {
  U16(b, uint32_t(s.size()));
  Units(b, s);
}
inline void BVarChar(TBytes& b, const std::u16string& s) {
  U8(b, uint32_t(s.size()));
  Units(b, s);
}
// WithLength: token id, 16-bit length, body.
inline TBytes WithLength(uint8_t token, const TBytes& body) {
  TBytes b{token};
  U16(b, uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}
inline TBytes& operator+=(TBytes& a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline constexpr uint8_t kError = 0xAA, kInfo = 0xAB;

// Message: an ERROR or INFO token (line numbers of 4 bytes, protocol 7.4).
inline TBytes Message(uint8_t token, int32_t number, uint8_t level, const std::u16string& text) {
  TBytes body;
  U32(body, uint32_t(number));
  U8(body, 1);  // state
  U8(body, level);
  USVarChar(body, text);
  BVarChar(body, u"HOSTILE");
  BVarChar(body, u"");
  U32(body, 1);  // line
  return WithLength(token, body);
}

// Done: a final DONE (status 0x10 when it counts rows).
inline TBytes Done(uint16_t status = 0, uint64_t count = 0) {
  TBytes b{0xFD};
  U16(b, status);
  U16(b, 0xC1);  // SELECT
  U64(b, count);
  return b;
}

inline TBytes LoginAck() {
  TBytes body;
  U8(body, 1);  // SQL interface
  for (uint8_t v : {0x74, 0x00, 0x00, 0x04}) U8(body, v);  // 7.4, high byte first
  BVarChar(body, u"HOSTILE");
  for (uint8_t v : {16, 0, 0, 1}) U8(body, v);
  return WithLength(0xAD, body);
}

// The answer to "USE master" in a batch: allowed in any answer.
inline TBytes DatabaseChange() {
  TBytes body;
  U8(body, 1);
  BVarChar(body, u"master");
  BVarChar(body, u"master");
  return WithLength(0xE3, body);
}

// Rows: a result of one nvarchar(100) column "v" and count rows of 100
// characters each.
inline TBytes Rows(int count) {
  TBytes b{0x81};
  U16(b, 1);
  U32(b, 0);          // user type
  U16(b, 0x0009);     // nullable, updatable unknown
  U8(b, 0xE7);        // NVARCHAR
  U16(b, 200);        // bytes
  for (uint8_t v : {0x09, 0x04, 0xD0, 0x00, 0x34}) U8(b, v);  // Latin1_General_CI_AS
  BVarChar(b, u"v");
  TBytes row{0xD1};
  U16(row, 200);
  Units(row, std::u16string(100, u'r'));
  b.reserve(b.size() + row.size() * size_t(count) + 13);
  for (int i = 0; i < count; ++i) b += row;
  b += Done(0x10, uint64_t(count));
  return b;
}

// ---- the relay ----

// TScript: what the relay does with a marked batch: answer Tokens as one
// message of 4,096-byte packets, or send only the first CutAfter bytes of
// those packets and then reset the connection (Reset) or close it.
struct TScript {
  TBytes Tokens;
  size_t CutAfter = SIZE_MAX;
  bool Reset = false;
};

class THostileRelay {
 public:
  explicit THostileRelay(int serverPort)
      : FRelay(serverPort, [this](int client, int server) { Relay(client, server); }) {}
  THostileRelay(const THostileRelay&) = delete;
  THostileRelay& operator=(const THostileRelay&) = delete;
  int Port() const { return FRelay.Port(); }
  // Script: the answer to batches tagged "/*hostile:Name*/".
  // The answer's packets are made here, once: the relay then sends them
  // without a copy (the memory it takes is the test's before it starts).
  void Script(const std::string& name, const TScript& script) {
    TPlan plan{std::make_shared<const TBytes>(Packets(script.Tokens)), script.CutAfter, script.Reset};
    const std::lock_guard<std::mutex> lock(FLock);
    FScripts[name] = std::move(plan);
  }

 private:
  static TBytes Packets(const TBytes& tokens) {
    constexpr size_t kPayload = 4096 - 8;
    TBytes out;
    size_t at = 0;
    uint8_t id = 1;
    do {
      const size_t n = std::min(kPayload, tokens.size() - at);
      const bool last = at + n == tokens.size();
      out.insert(out.end(), {0x04, uint8_t(last ? 1 : 0), uint8_t((n + 8) >> 8), uint8_t(n + 8), 0, 0, id++, 0});
      out.insert(out.end(), tokens.begin() + long(at), tokens.begin() + long(at + n));
      at += n;
    } while (at < tokens.size());
    return out;
  }
  struct TPlan {
    std::shared_ptr<const TBytes> Answer;
    size_t CutAfter = SIZE_MAX;
    bool Reset = false;
  };
  // Tagged: the plan of the script a batch's payload names, if any.
  bool Tagged(const TBytes& message, TPlan& script) {
    if (message.empty() || message[0] != 0x01) return false;
    std::u16string text;
    for (size_t at = 0; at + 8 <= message.size();) {
      const size_t length = (size_t(message[at + 2]) << 8) | message[at + 3];
      for (size_t i = at + 8; i + 1 < at + length && i + 1 < message.size(); i += 2)
        text += char16_t(message[i] | (message[i + 1] << 8));
      at += std::max<size_t>(length, 8);
    }
    const size_t tag = text.find(u"/*hostile:");
    if (tag == std::u16string::npos) return false;
    const size_t end = text.find(u"*/", tag);
    const std::u16string name16 = text.substr(tag + 10, end - tag - 10);
    const std::lock_guard<std::mutex> lock(FLock);
    const auto found = FScripts.find(std::string(name16.begin(), name16.end()));
    if (found == FScripts.end()) return false;
    script = found->second;
    return true;
  }
  // Relay: one client at a time, until it or the server closes.
  void Relay(int client, int server) {
    TBytes pending;  // client bytes not yet a whole message
    std::vector<uint8_t> buf(1 << 16);
    bool open = true;
    while (open && !FRelay.Stopping()) {
      pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      if (p[1].revents != 0) {
        const ssize_t n = ::recv(server, buf.data(), buf.size(), 0);
        open = n > 0 && TLoopbackRelay::SendAll(client, buf.data(), size_t(n));
      }
      if (!open || p[0].revents == 0) continue;
      const ssize_t n = ::recv(client, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      pending.insert(pending.end(), buf.begin(), buf.begin() + n);
      for (;;) {
        const size_t end = TLoopbackRelay::MessageEnd(pending, 0);
        if (end == 0) break;
        const TBytes message(pending.begin(), pending.begin() + long(end));
        pending.erase(pending.begin(), pending.begin() + long(end));
        TPlan script;
        if (!Tagged(message, script)) {
          open = TLoopbackRelay::SendAll(server, message.data(), message.size());
          continue;
        }
        const TBytes& answer = *script.Answer;
        const size_t n = std::min(script.CutAfter, answer.size());
        open = TLoopbackRelay::SendAll(client, answer.data(), n);
        if (n < answer.size()) {
          if (script.Reset) {
            const linger l{1, 0};  // closed with a reset, not a FIN
            ::setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          }
          open = false;
          break;
        }
      }
    }
  }

  std::mutex FLock;
  std::map<std::string, TPlan> FScripts;
  TLoopbackRelay FRelay;  // last: stops before the scripts go
};

}  // namespace jvo::test::hostile
