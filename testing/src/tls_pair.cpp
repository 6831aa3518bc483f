/*
 * Connects a TLS client and server in memory through a BIO pair and drives their handshake by
 * turns on one thread, without sockets.
 */
#include "testing/tls_pair.h"

#include <openssl/bio.h>

namespace quorv::testing {

TlsPair::TlsPair(SSL_CTX* client_ctx, SSL_CTX* server_ctx)
    : client_(SSL_new(client_ctx)), server_(SSL_new(server_ctx)) {
  BIO* a = nullptr;
  BIO* b = nullptr;
  BIO_new_bio_pair(&a, 0, &b, 0);
  SSL_set_bio(server_.get(), a, a);
  SSL_set_bio(client_.get(), b, b);
  SSL_set_accept_state(server_.get());
  SSL_set_connect_state(client_.get());
}

bool TlsPair::handshake() {
  for (int round = 0; round < 20; ++round) {
    const int c = SSL_do_handshake(client_.get());
    const int s = SSL_do_handshake(server_.get());
    if (c == 1 && s == 1) {
      char byte;
      SSL_read(client_.get(), &byte, 0);
      return SSL_get_error(client_.get(), 0) != SSL_ERROR_SSL;
    }
    // Wanting more input is normal while the peer has yet to act; only a protocol error ends the
    // attempt early, and the round limit bounds the rest.
    if (c <= 0 && SSL_get_error(client_.get(), c) == SSL_ERROR_SSL) return false;
    if (s <= 0 && SSL_get_error(server_.get(), s) == SSL_ERROR_SSL) return false;
  }
  return false;
}

}  // namespace quorv::testing
