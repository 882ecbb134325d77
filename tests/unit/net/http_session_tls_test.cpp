// TLS verification cannot be switched off: a server with a self-signed certificate is refused.

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "net/http_session.h"
#include "support/loopback_server.h"

namespace zerva::net {
namespace {

namespace fs = std::filesystem;

// Writes a fresh self-signed key pair for 127.0.0.1 into `dir`.
bool write_self_signed(const fs::path& cert_path, const fs::path& key_path) {
    // The deleters free the key and the certificate on every return path.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) {
        return false;
    }
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid from a minute ago for an hour from now, so the dates give no reason to refuse the
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Issuer equal to subject, signed with its own key: that makes it self-signed. The signature
    // covers the fields set above, so signing has to come last.
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
        return false;
    }
    FILE* c = std::fopen(cert_path.c_str(), "w");
    FILE* k = std::fopen(key_path.c_str(), "w");
    // Stops at the first failure, so a file that could not be opened is never written to.
    // Whichever did open is closed below.
    const bool ok = c != nullptr && k != nullptr && PEM_write_X509(c, cert.get()) == 1 &&
                    PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c != nullptr) {
        std::fclose(c);
    }
    if (k != nullptr) {
        std::fclose(k);
    }
    return ok;
}

TEST(HttpSessionTls, SelfSignedCertificateIsRefused) {
    // The process id keeps test processes running at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("zerva-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    ASSERT_TRUE(write_self_signed(dir / "cert.pem", dir / "key.pem"));
    testing::BasicLoopbackServer<httplib::SSLServer> server((dir / "cert.pem").c_str(),
                                                            (dir / "key.pem").c_str());
    // Fails here if the server could not load the certificate or key, so a setup problem is not
    // mistaken for a refusal.
    ASSERT_TRUE(server.http().is_valid());
    // Atomic because the handler sets it on a server thread.
    std::atomic<bool> served{false};
    server.http().Get("/", [&](const httplib::Request&, httplib::Response& res) {
        served = true;
        res.set_content("secret", "text/plain");
    });
    server.start();
    const int port = server.port();

    HttpSession session;
    try {
        session.request({"GET", "https://127.0.0.1:" + std::to_string(port) + "/", {}, {}, 5.0});
        ADD_FAILURE() << "an unverifiable certificate was accepted";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(e.kind(), ConnectionError::Kind::other);
        EXPECT_NE(std::string(e.reason()).find("certificate"), std::string::npos) << e.reason();
    }
    // The refusal has to come during the handshake, before a request is sent, so the handler must
    // not have run.
    EXPECT_FALSE(served);

    server.stop();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zerva::net
