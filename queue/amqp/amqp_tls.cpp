#include "queue/amqp/amqp_tls.h"

#include <amqp_ssl_socket.h>
#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace tamrisk::queue {
namespace {

// The first certificate check that failed in this thread's handshake: the library reports a
// failed handshake only as such.
thread_local std::string verifyFailure;

int noteVerifyFailure(int ok, X509_STORE_CTX* store) {
  if (ok == 0 && verifyFailure.empty()) {
    verifyFailure = X509_verify_cert_error_string(X509_STORE_CTX_get_error(store));
  }
  return ok;
}

bool isIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

Status newAmqpTlsSocket(amqp_connection_state_t conn, const AmqpEndpoint& endpoint,
                        amqp_socket_t*& result) {
  verifyFailure.clear();
  ERR_clear_error();
  amqp_socket_t* socket = amqp_ssl_socket_new(conn);
  if (socket == nullptr) {
    return Status::failed("cannot set up TLS");
  }
  auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
  if (endpoint.caFile.empty()) {
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
      return Status::failed("cannot load the system's trust store");
    }
  } else if (amqp_ssl_socket_set_cacert(socket, endpoint.caFile.c_str()) != AMQP_STATUS_OK) {
    return Status::failed("cannot read CA file " + endpoint.caFile +
                          " (PEM certificates expected)");
  }
  // The host is checked by OpenSSL inside the handshake, which knows IP addresses as well as
  // names (the library's own check knows names only): the library's is left off, the peer's
  // chain check on.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int hostSet = isIpAddress(endpoint.host)
                          ? X509_VERIFY_PARAM_set1_ip_asc(param, endpoint.host.c_str())
                          : X509_VERIFY_PARAM_set1_host(param, endpoint.host.c_str(), 0);
  if (hostSet != 1) {
    return Status::failed("cannot check the broker's certificate against host '" + endpoint.host +
                          "'");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, noteVerifyFailure);
  amqp_ssl_socket_set_verify_peer(socket, 1);
  amqp_ssl_socket_set_verify_hostname(socket, 0);
  result = socket;
  return {};
}

std::string amqpTlsFailure(const AmqpEndpoint& endpoint, int status) {
  std::string why;
  if (!verifyFailure.empty()) {
    why = "the broker's certificate is not trusted: " + verifyFailure + " (CA file: " +
          (endpoint.caFile.empty() ? std::string("the system's trust store") : endpoint.caFile) +
          ")";
  } else if (unsigned long e = ERR_peek_last_error(); e != 0 && ERR_reason_error_string(e)) {
    why = std::string("TLS handshake failed: ") + ERR_reason_error_string(e);
  } else {
    why = std::string("TLS handshake failed: ") + amqp_error_string2(status);
  }
  verifyFailure.clear();
  ERR_clear_error();
  return why;
}

}  // namespace tamrisk::queue
