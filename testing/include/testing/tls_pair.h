// Two OpenSSL endpoints of the given configurations joined in memory (a BIO pair), for tests of
// handshakes without sockets.
#pragma once

#include <memory>

#include <openssl/ssl.h>

namespace quorv::testing {

class TlsPair {
 public:
  TlsPair(SSL_CTX* client_ctx, SSL_CTX* server_ctx);
  SSL* client() const { return client_.get(); }
  SSL* server() const { return server_.get(); }
  // Runs both sides to the end of the handshake; false when either fails. Under TLS 1.3 a
  // refused client certificate shows on the client's first read, which this includes.
  bool handshake();

 private:
  struct Free {
    void operator()(SSL* s) const { SSL_free(s); }
  };
  std::unique_ptr<SSL, Free> client_;
  std::unique_ptr<SSL, Free> server_;
};

}  // namespace quorv::testing
