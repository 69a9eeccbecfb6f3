// wss:// against a loopback TLS peer whose certificate is made here, in memory: a trusted
// certificate for 127.0.0.1 connects; an untrusted one, or one for another name, does not.
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "stelvo/common/async.hpp"
#include "stelvo/common/websocket.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace async = stelvo::common::async;
namespace ws = stelvo::common::websocket;
using testing::HasSubstr;
using namespace std::chrono_literals;

// Both parts are PEM text. The peer loads the pair, while a client gets at most the certificate,
// as its authority file.
struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed certificate (its own authority) naming `subject_alt_name`, e.g.
// "IP:127.0.0.1" or "DNS:other.example".
Certificate make_certificate(const std::string& subject_alt_name) {
  // Owned through OpenSSL's own free functions, so the throws further down release both objects.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) throw std::runtime_error("OpenSSL could not make a key or certificate");
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // The offsets are seconds from now: valid from one hour ago until 24 hours ahead. Starting in
  // the past keeps a small clock difference from making the certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("stelvo test"), -1,
                             -1, 0);
  // Issuer and subject are the same, which makes the certificate its own authority. The name is
  // copied, so the CN entry has to be added first.
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // The alternative name is what the client compares with the host it dialled, and CA:TRUE lets
  // the same certificate serve as the trusted authority.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, subject_alt_name.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) throw std::runtime_error("OpenSSL refused a certificate extension");
    X509_add_ext(cert.get(), ext, -1);
    // X509_add_ext stores a copy, so the extension made here still has to be freed.
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension above; a later
  // change would make it invalid.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) throw std::runtime_error("OpenSSL could not sign");
  auto to_pem = [](auto write) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    write(bio.get());
    char* data = nullptr;
    // The pointer leads into memory owned by the BIO, so the text is copied into a string before
    // the BIO is freed on return.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
  };
  return {to_pem([&](BIO* b) { PEM_write_bio_X509(b, cert.get()); }),
          to_pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

// Serves one wss:// connection on 127.0.0.1: sends "hello" and waits for the close. A
// client that refuses the certificate just ends the TLS handshake.
class TlsPeer {
 public:
  explicit TlsPeer(const Certificate& certificate) {
    tls_.use_certificate_chain(asio::buffer(certificate.cert_pem));
    tls_.use_private_key(asio::buffer(certificate.key_pem), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 lets the system choose a free port. Binding and listening happen before the thread
    // starts, so url() can name the real port at once and an early client waits in the queue until
    // it is accepted.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      try {
        asio::ip::tcp::socket socket = acceptor_.accept();
        beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> stream(std::move(socket), tls_);
        stream.next_layer().handshake(asio::ssl::stream_base::server);
        stream.accept();
        stream.write(asio::buffer(std::string("hello")));
        beast::flat_buffer buffer;
        stream.read(buffer);  // until the client closes
      } catch (const std::exception&) {
        // The client refused us or left: that is what some cases want.
      }
    });
  }
  ~TlsPeer() {
    boost::system::error_code ignored;  // the acceptor may already be done
    acceptor_.close(ignored);
    // The thread uses the members of this object, so it must end before they are destroyed.
    // Destroying a thread that is still joinable would also terminate the program.
    thread_.join();
  }
  std::string url(const std::string& host) const {
    return "wss://" + host + ":" + std::to_string(acceptor_.local_endpoint().port()) + "/ws/market?token=s3cret";
  }

 private:
  // The order matters: acceptor_ is built from io_, so io_ must be declared before it and is
  // destroyed after it.
  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

}  // namespace

TEST(WebSocketTls, TrustedPeerForTheHostConnects) {
  const Certificate certificate = make_certificate("IP:127.0.0.1");
  stelvo::test::TempDir dir;
  // The peer's own certificate is the authority file, which is enough for trust because it is
  // self-signed.
  stelvo::test::write_file(dir / "ca.pem", certificate.cert_pem);
  TlsPeer peer(certificate);
  asio::io_context io;
  ws::WebSocketClient client({.handshake_timeout = 5s, .ping_interval = 0ms, .ca_file = (dir / "ca.pem").string()});
  async::run_until_complete(io, client.connect(peer.url("127.0.0.1")));
  EXPECT_EQ(async::run_until_complete(io, client.read()), std::optional<std::string>("hello"));
  async::run_until_complete(io, client.close());
}

TEST(WebSocketTls, UntrustedOrMisnamedPeersAreRefused) {
  struct Case {
    const char* name;
    std::string subject_alt_name;
    bool trust;
  };
  for (const auto& c : {Case{"not trusted", "IP:127.0.0.1", false}, Case{"another name", "DNS:other.example", true}}) {
    SCOPED_TRACE(c.name);
    const Certificate certificate = make_certificate(c.subject_alt_name);
    stelvo::test::TempDir dir;
    stelvo::test::write_file(dir / "ca.pem", certificate.cert_pem);
    TlsPeer peer(certificate);
    asio::io_context io;
    ws::WebSocketClient client({.handshake_timeout = 5s,
                                .ping_interval = 0ms,
                                .ca_file = c.trust ? (dir / "ca.pem").string() : std::string()});
    try {
      async::run_until_complete(io, client.connect(peer.url("127.0.0.1")));
      ADD_FAILURE() << "connected";
    } catch (const ws::WebSocketError& e) {
      EXPECT_THAT(e.what(), HasSubstr("The TLS handshake with wss://127.0.0.1:"));
      // A wrong name gives the same reason as missing trust, because the host is checked as part
      // of verifying the certificate.
      EXPECT_THAT(e.what(), HasSubstr("certificate verify failed"));
      EXPECT_THAT(e.what(), testing::Not(HasSubstr("s3cret")));
    }
  }
}
