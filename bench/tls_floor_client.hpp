// The benches' floor for a cloud exchange over HTTPS: a minimal OpenSSL client that makes each exchange on a
// fresh TLS 1.2 connection to 127.0.0.1 (certificate chain and address checked, no session resumption), with
// one SSL_CTX, and so one trust store (the system bundle and an extra CA file) parsed once, for all of them.
// It sends a request head and body as given and reads the reply whole (by its Content-Length).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "agent-cloud/cloud_endpoint.hpp"
#include "agent-core/build_config.hpp"

namespace brenvia::bench {

class TlsFloorClient {
 public:
  TlsFloorClient(std::uint16_t port, const std::string& extra_ca_file) : port_(port) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return;
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx_.get(), TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(ctx_.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx_.get(), SSL_OP_NO_TICKET);
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx_.get()) != 1 ||
        SSL_CTX_load_verify_locations(ctx_.get(), extra_ca_file.c_str(), nullptr) != 1) {
      ctx_.reset();
    }
  }
  bool ready() const { return ctx_ != nullptr; }

  // Sends `head` (request line and header lines with the blank line) and `body` on a fresh connection; the
  // reply's status line when the reply was read whole, else empty.
  std::string exchange(std::string_view head, std::string_view body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    SSL* ssl = ok ? SSL_new(ctx_.get()) : nullptr;
    ok = ssl != nullptr && SSL_set_fd(ssl, fd) == 1 &&
         X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1") == 1 && SSL_connect(ssl) == 1;
    std::string status;
    if (ok) {
      std::string request(head);
      request.append(body);
      if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
        status = read_reply(ssl);
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
    return status;
  }

  // POSTs `body` to `target` with the head the cloud engine sends; true on a whole 200 reply.
  bool post(const std::string& target, std::string_view token, const std::string& body) {
    const std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                             "\r\nUser-Agent: " + std::string(cloud::kUserAgent) + "\r\nAuthorization: Bearer " +
                             std::string(token) + "\r\nContent-Type: application/json\r\nAccept: */*\r\n" +
                             std::string(cloud::kClientVersionHeader) + ": " + std::string(build::kProductVersion) +
                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    return exchange(head, body).starts_with("HTTP/1.1 200");
  }

 private:
  struct CtxFree {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
  };

  static std::string read_reply(SSL* ssl) {
    std::string reply;
    char buffer[4096];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    while (true) {
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      if (got <= 0) return {};
      reply.append(buffer, static_cast<std::size_t>(got));
      if (head_end == std::string::npos) {
        head_end = reply.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        const std::size_t field = reply.find("Content-Length:");
        if (field == std::string::npos || field > head_end) return {};
        length = std::strtoull(reply.c_str() + field + 15, nullptr, 10);
      }
      if (reply.size() >= head_end + 4 + length) return reply.substr(0, reply.find("\r\n"));
    }
  }

  std::uint16_t port_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
};

}  // namespace brenvia::bench
