/*
 * Sets up TLS for dialled connections: one client context built on first use, a handshake that
 * checks the server by name or address within a time limit, and short texts for its failures.
 * prepareHandshake hooks a HandshakeNotes record into the SSL object, which then captures the
 * first incoming record header and the names of a certificate that fails the name check.
 * handshakeResult unhooks the record and builds the TlsResult. TlsStream carries reads and writes
 * through asio's SSL engine over StreamLayer, which forwards them to the wrapped Stream.
 */
#include "net/tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "net/trust_store.hpp"

namespace net {

bool http2Offered() {
  static const bool offered = [] {
    const char* value = std::getenv(kHttp2Variable);
    return !(value && std::string_view(value) == kHttp2Off);
  }();
  return offered;
}

asio::ssl::context& clientTlsContext() {
  // OpenSSL counts the context's users, so connections still in the pool at
  // exit keep it alive past this object.
  static asio::ssl::context context = [] {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3);
    std::error_code ignored;
    // A missing default store is not an error here; verification then fails later with the
    // unknown-authority text.
    ctx.set_default_verify_paths(ignored);
    addSystemTrustedRoots(ctx.native_handle());
    ctx.set_verify_mode(asio::ssl::verify_peer);
    // ALPN lists are length-prefixed names. Subtracting one from sizeof drops the literal's
    // terminating zero from the list.
    static const unsigned char kAlpn[] = "\x02h2\x08http/1.1";
    static const unsigned char kAlpnHttp11[] = "\x08http/1.1";
    if (http2Offered()) {
      SSL_CTX_set_alpn_protos(ctx.native_handle(), kAlpn, sizeof kAlpn - 1);
    } else {
      SSL_CTX_set_alpn_protos(ctx.native_handle(), kAlpnHttp11, sizeof kAlpnHttp11 - 1);
    }
    return ctx;
  }();
  return context;
}

namespace {

// The first record header the server sent: a plain HTTP server answers our
// hello with "HTTP/", which deserves a clearer text than a version error.
struct HandshakeNotes {
  char bytes[5] = {};
  bool seen = false;
  std::string certificateNames;  // of the certificate that failed the name check
};

int notesIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void recordHeader(int writeP, int, int contentType, const void* buf, size_t len, SSL*, void* arg) {
  auto* first = static_cast<HandshakeNotes*>(arg);
  // Keeps only the first header of a record the server sent. Outgoing records, later headers and
  // short ones return at once, so bytes holds the five header bytes of the first incoming record.
  if (writeP || contentType != SSL3_RT_HEADER || first->seen || len < 5) return;
  std::memcpy(first->bytes, buf, 5);
  first->seen = true;
}

std::string certificateNames(X509* cert);

// Keeps OpenSSL's own verdict; only notes the names of a certificate that is
// not for the host, since the peer's certificate is gone after a failure.
int noteVerify(int preverifyOk, X509_STORE_CTX* store) {
  if (!preverifyOk) {
    int error = X509_STORE_CTX_get_error(store);
    if (error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      auto* ssl = static_cast<SSL*>(
          X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
      auto* notes =
          ssl ? static_cast<HandshakeNotes*>(SSL_get_ex_data(ssl, notesIndex())) : nullptr;
      X509* cert = X509_STORE_CTX_get_current_cert(store);
      if (notes && cert) notes->certificateNames = certificateNames(cert);
    }
  }
  return preverifyOk;
}

bool isIpAddress(const std::string& host) {
  std::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string certificateNames(X509* cert) {
  std::string names;
  auto* sans =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!sans) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    std::string one;
    if (name->type == GEN_DNS) {
      const unsigned char* data = ASN1_STRING_get0_data(name->d.dNSName);
      one.assign(reinterpret_cast<const char*>(data), ASN1_STRING_length(name->d.dNSName));
    } else if (name->type == GEN_IPADD) {
      const unsigned char* data = ASN1_STRING_get0_data(name->d.iPAddress);
      int length = ASN1_STRING_length(name->d.iPAddress);
      if (length == 4) {
        one = asio::ip::make_address_v4(
                  asio::ip::address_v4::bytes_type{data[0], data[1], data[2], data[3]})
                  .to_string();
      } else if (length == 16) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), data, 16);
        one = asio::ip::make_address_v6(bytes).to_string();
      }
    }
    if (one.empty()) continue;
    if (!names.empty()) names += ", ";
    names += one;
  }
  // The decoded extension belongs to the caller of X509_get_ext_d2i, so it is freed after its
  // names are copied.
  GENERAL_NAMES_free(sans);
  return names;
}

std::string verifyError(long result, const std::string& serverName, const std::string& names) {
  switch (result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "x509: certificate signed by unknown authority";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: {
      if (names.empty())
        return "x509: certificate is not valid for any names, but wanted to match " + serverName;
      return "x509: certificate is valid for " + names + ", not " + serverName;
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "x509: certificate has expired or is not yet valid";
    default:
      return std::string("x509: ") + X509_verify_cert_error_string(result);
  }
}

std::shared_ptr<HandshakeNotes> prepareHandshake(SSL* ssl, const std::string& serverName) {
  // A zone names an interface of this machine; a certificate names the
  // address alone. An address that can't be set falls to the name check,
  // which then fails, so no server goes unchecked.
  const std::string address = serverName.substr(0, serverName.find('%'));
  const bool byAddress = isIpAddress(address) &&
                         X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), address.c_str()) == 1;
  // An address is checked against the certificate's IP entries and sent without SNI. Anything else
  // is sent as SNI and required as the certificate's host name.
  if (!byAddress) {
    SSL_set_tlsext_host_name(ssl, serverName.c_str());
    SSL_set1_host(ssl, serverName.c_str());
  }
  // The notes are shared so that the calling coroutine keeps them alive through the handshake.
  // OpenSSL holds only the raw pointer, both as the message callback's argument and as ex data for
  // noteVerify.
  auto first = std::make_shared<HandshakeNotes>();
  SSL_set_msg_callback(ssl, recordHeader);
  SSL_set_msg_callback_arg(ssl, first.get());
  SSL_set_ex_data(ssl, notesIndex(), first.get());
  SSL_set_verify(ssl, SSL_VERIFY_PEER, noteVerify);
  return first;
}

TlsResult handshakeResult(SSL* ssl, const std::string& serverName, const HandshakeNotes& notes,
                          std::error_code ec, bool expired) {
  TlsResult result;
  // Unhooking first means neither callback can reach the notes after the caller drops them.
  SSL_set_msg_callback(ssl, nullptr);
  SSL_set_msg_callback_arg(ssl, nullptr);
  SSL_set_ex_data(ssl, notesIndex(), nullptr);
  const HandshakeNotes* first = &notes;
  // A timed-out handshake fails because the timer closed the stream, so the timeout outranks
  // whatever error that close produced.
  if (expired) {
    result.failure = TlsResult::Failure::kTimeout;
    return result;
  }
  if (ec) {
    // A plain HTTP server answers with "HTTP/" where a record header should be. This is checked
    // first, so that such a server gets its own failure kind.
    if (first->seen && std::memcmp(first->bytes, "HTTP/", 5) == 0) {
      result.failure = TlsResult::Failure::kPlainHttp;
      return result;
    }
    result.failure = TlsResult::Failure::kOther;
    long verify = SSL_get_verify_result(ssl);
    // A failed certificate check explains the failure better than the error the handshake ended
    // with, so it is preferred.
    if (verify != X509_V_OK) {
      result.error = verifyError(verify, serverName, first->certificateNames);
    } else if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      result.error = "EOF";
    } else if (ec.category() == asio::error::get_ssl_category()) {
      // Errors in asio's SSL category hold an OpenSSL error code, whose reason string is
      // preferred. ec.message() is the fallback when OpenSSL has no reason for it.
      const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
      result.error = std::string("tls: ") + (reason ? reason : ec.message().c_str());
    } else {
      result.error = "tls: " + ec.message();
    }
    return result;
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpnLength = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpnLength);
  if (alpn) result.alpn.assign(reinterpret_cast<const char*>(alpn), alpnLength);
  return result;
}

}  // namespace

TlsStream::TlsStream(std::unique_ptr<Stream> inner, asio::ssl::context& context)
    : executor_(inner->executor()), tls_(StreamLayer(std::move(inner)), context) {}

asio::awaitable<TlsResult> TlsStream::handshake(std::string serverName,
                                                std::chrono::milliseconds limit) {
  SSL* ssl = tls_.native_handle();
  auto notes = prepareHandshake(ssl, serverName);
  // The limit's handler may already be queued when the handshake ends; once
  // `finished` is set it must not touch the stream, which may be gone by then.
  auto timedOut = std::make_shared<bool>(false);
  auto finished = std::make_shared<bool>(false);
  asio::steady_timer timer(executor_, limit);
  // The handler holds its own copies of both flags, so it can read finished after the coroutine
  // has moved on. It closes the inner stream, which makes async_handshake fail.
  timer.async_wait([timedOut, finished, this](std::error_code ec) {
    if (ec || *finished) return;
    *timedOut = true;
    close();
  });
  auto [ec] = co_await tls_.async_handshake(asio::ssl::stream_base::client,
                                            asio::experimental::as_tuple(asio::use_awaitable));
  *finished = true;
  // expired is read before the cancel; a handler already queued still sees finished set and does
  // nothing.
  bool expired = *timedOut;
  timer.cancel();
  co_return handshakeResult(ssl, serverName, *notes, ec, expired);
}

asio::awaitable<IoResult> TlsStream::readSome(std::span<char> buf) {
  auto [ec, n] = co_await tls_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                               asio::experimental::as_tuple(asio::use_awaitable));
  if (n > 0) ec = {};
  // The engine reports a clean close_notify as eof, and a bare end of the
  // connection as stream_truncated; both stay as they are.
  co_return IoResult{ec, n};
}

asio::awaitable<IoResult> TlsStream::write(std::span<const asio::const_buffer> pieces) {
  auto [ec, n] =
      co_await asio::async_write(tls_, pieces, asio::experimental::as_tuple(asio::use_awaitable));
  co_return IoResult{ec, n};
}

asio::awaitable<std::error_code> TlsStream::shutdownSend() {
  // Goes straight to the inner stream, past the TLS engine, so reads can still be decrypted
  // afterwards.
  co_return co_await tls_.next_layer().inner().shutdownSend();
}

}  // namespace net
