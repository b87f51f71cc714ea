// Test certificates, generated once per test process with the openssl command line into a fresh
// temporary directory (never committed, never from the machine's store): a test CA, a second CA
// nobody trusts, an intermediate, and leaves for each verification case. ECDSA P-256 keys and
// SHA-256 signatures, so that a security level of 2 accepts them, except for the two weak leaves.
//
//   const mv::test::TestCerts& certs = mv::test::test_certs();
//   if (!certs.ok) GTEST_SKIP() << certs.failure;
//   certs.leaf("good").cert, certs.leaf("good").key, certs.ca_file, ...
//
// On Windows there is no openssl command to run: the certificates are tools/peers/certs.sh's,
// made before the tests, in the folder MORVEL_TLS_CERT_DIR names, and the library (Schannel,
// which takes no CA file) trusts the test CA through trust_test_ca().
//
// Header-only on purpose: the test build compiles every *_test.cpp and nothing else.
#pragma once

#ifdef _WIN32
#include "test_roots.h"  // tests/win
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "tls/options.h"

namespace mv::test {

struct TestLeaf {
  std::string cert;   // PEM of the leaf alone
  std::string key;    // PEM private key
  std::string chain;  // PEM of the certificates to send after the leaf ("" when none)
};

struct TestCerts {
  bool ok = false;
  std::string failure;    // why generation failed
  std::string dir;        // the temporary directory holding everything
  std::string ca_file;    // the test CA (PEM), the trust anchor of the leaves
  std::string other_ca;   // a CA that signed only "unknown-ca"
  std::string empty_file; // an existing file with no certificates
  std::map<std::string, TestLeaf> leaves;

  // The leaf of the given kind: "good" (DNS localhost, IP 127.0.0.1 and ::1), "expired",
  // "not-yet-valid", "other-host" (DNS other.example), "self-signed", "cn-only" (no SAN),
  // "ip-as-dns" (127.0.0.1 only as a DNS name), "client-auth" (EKU clientAuth only),
  // "unknown-ca" (signed by other_ca), "chained" (signed by an intermediate that it sends along),
  // "rsa-1024" (an RSA key of 1024 bits) and "sha1-signed" (signed with SHA-1), which security
  // level 2 forbids: a server that sends them must lower its own level first.
  const TestLeaf& leaf(const std::string& kind) const {
    static const TestLeaf none;
    auto it = leaves.find(kind);
    return it == leaves.end() ? none : it->second;
  }
  // A path in dir.
  std::string path(const std::string& name) const { return dir + "/" + name; }
};

namespace certs_detail {

#ifdef _WIN32

// The certificates certs.sh made: the same kinds under the names it gives them.
inline TestCerts generate() {
  TestCerts c;
  const char* dir = std::getenv("MORVEL_TLS_CERT_DIR");
  if (dir == nullptr || dir[0] == '\0') {
    c.failure = "MORVEL_TLS_CERT_DIR is not set (tools/win.sh makes the certificates and sets it)";
    return c;
  }
  c.dir = dir;
  c.ca_file = c.path("ca.pem");
  c.other_ca = c.path("untrusted-ca.pem");
  const struct {
    const char* kind;
    const char* file;
  } kinds[] = {{"good", "good"},           {"expired", "expired"},
               {"not-yet-valid", "not-yet-valid"}, {"other-host", "other-host"},
               {"cn-only", "cn-only"},     {"ip-as-dns", "ip-not-in-san"},
               {"client-auth", "client-auth-eku"}, {"unknown-ca", "unknown-ca"},
               {"self-signed", "self-signed"}, {"chained", "chained"},
               {"rsa-1024", "rsa-1024"}};
  for (const auto& k : kinds) {
    c.leaves[k.kind] = TestLeaf{c.path(std::string(k.file) + ".pem"),
                                c.path(std::string(k.file) + ".key"), ""};
  }
  if (!std::ifstream(c.ca_file).good()) {
    c.failure = "no test CA at " + c.ca_file;
    return c;
  }
  c.ok = true;
  return c;
}

#else

inline bool write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  return static_cast<bool>(out);
}

inline bool run(const std::string& command, std::string* failure) {
  std::string full = command + " >/dev/null 2>>\"${MV_CERT_LOG:-/dev/null}\"";
  if (std::system(full.c_str()) == 0) return true;
  *failure = "command failed: " + command;
  return false;
}

// The extension sections the leaves are issued with (openssl x509v3_config).
inline const char* extensions_text() {
  return "[ca]\n"
         "basicConstraints = critical, CA:TRUE\n"
         "keyUsage = critical, keyCertSign, cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "[intermediate]\n"
         "basicConstraints = critical, CA:TRUE, pathlen:0\n"
         "keyUsage = critical, keyCertSign, cRLSign\n"
         "subjectKeyIdentifier = hash\n"
         "authorityKeyIdentifier = keyid\n"
         "[good]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical, digitalSignature\n"
         "extendedKeyUsage = serverAuth\n"
         "subjectAltName = DNS:localhost, IP:127.0.0.1, IP:::1\n"
         "[other_host]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical, digitalSignature\n"
         "extendedKeyUsage = serverAuth\n"
         "subjectAltName = DNS:other.example\n"
         "[cn_only]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical, digitalSignature\n"
         "extendedKeyUsage = serverAuth\n"
         "[ip_as_dns]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical, digitalSignature\n"
         "extendedKeyUsage = serverAuth\n"
         "subjectAltName = DNS:127.0.0.1\n"
         "[client_auth]\n"
         "basicConstraints = CA:FALSE\n"
         "keyUsage = critical, digitalSignature\n"
         "extendedKeyUsage = clientAuth\n"
         "subjectAltName = DNS:localhost, IP:127.0.0.1\n";
}

// An `openssl ca` configuration for the CA in ca_dir, so that leaves can be back- or post-dated.
inline std::string ca_config(const std::string& ca_dir) {
  return "[ca]\ndefault_ca = test_ca\n"
         "[test_ca]\n"
         "dir = " + ca_dir + "\n"
         "database = $dir/index.txt\n"
         "new_certs_dir = $dir/new\n"
         "serial = $dir/serial\n"
         "certificate = $dir/cert.pem\n"
         "private_key = $dir/key.pem\n"
         "default_md = sha256\n"
         "default_days = 30\n"
         "policy = policy_any\n"
         "unique_subject = no\n"
         "copy_extensions = none\n"
         "[policy_any]\ncommonName = supplied\n";
}

// An ECDSA P-256 key, or the key that algorithm names (genpkey options, e.g. an RSA size).
inline bool make_key(const std::string& path, std::string* failure,
                     const std::string& algorithm = "EC -pkeyopt ec_paramgen_curve:P-256") {
  return run("openssl genpkey -algorithm " + algorithm + " -out '" + path + "'", failure);
}

// A CA directory with cert.pem and key.pem, ready for `openssl ca`.
inline bool make_ca(const TestCerts& c, const std::string& name, const std::string& subject,
                    std::string* failure) {
  std::string d = c.path(name);
  if (mkdir(d.c_str(), 0700) != 0 || mkdir((d + "/new").c_str(), 0700) != 0) {
    *failure = "cannot create " + d;
    return false;
  }
  return write_file(d + "/index.txt", "") && write_file(d + "/serial", "1000\n") &&
         write_file(d + "/ca.cnf", ca_config(d)) && make_key(d + "/key.pem", failure) &&
         run("openssl req -new -x509 -config '" + c.path("ext.cnf") + "' -key '" + d +
                 "/key.pem' -out '" + d + "/cert.pem' -subj '" + subject +
                 "' -days 3650 -sha256 -extensions ca",
             failure);
}

// A leaf issued by the CA in ca_name, with the extension section ext and the given validity
// (dates as YYYYMMDDHHMMSSZ; empty for "now, 30 days"), its key made by make_key(algorithm) and
// signed with the digest md.
inline bool make_leaf(const TestCerts& c, const std::string& kind, const std::string& ca_name,
                      const std::string& ext, const std::string& subject,
                      const std::string& start, const std::string& end, std::string* failure,
                      const std::string& algorithm = "EC -pkeyopt ec_paramgen_curve:P-256",
                      const std::string& md = "sha256") {
  std::string d = c.path(ca_name);
  std::string key = c.path(kind + ".key");
  std::string csr = c.path(kind + ".csr");
  std::string cert = c.path(kind + ".pem");
  std::string dates = start.empty() ? std::string(" -days 30")
                                    : " -startdate " + start + " -enddate " + end;
  return make_key(key, failure, algorithm) &&
         run("openssl req -new -config '" + c.path("ext.cnf") + "' -key '" + key + "' -out '" +
                 csr + "' -subj '" + subject + "'",
             failure) &&
         run("openssl ca -batch -notext -config '" + d + "/ca.cnf' -in '" + csr + "' -out '" +
                 cert + "' -extfile '" + c.path("ext.cnf") + "' -md " + md + " -extensions " + ext + dates,
             failure);
}

inline TestCerts generate() {
  TestCerts c;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                        "/morvel-certs-XXXXXX";
  if (mkdtemp(&pattern[0]) == nullptr) {
    c.failure = "mkdtemp failed";
    return c;
  }
  c.dir = pattern;
  std::string* f = &c.failure;
  bool ok = write_file(c.path("ext.cnf"),
                       std::string("[req]\ndistinguished_name = dn\n[dn]\n") + extensions_text()) &&
            write_file(c.path("empty.pem"), "no certificates here\n") &&
            make_ca(c, "ca", "/CN=morvel test CA", f) &&
            make_ca(c, "other-ca", "/CN=morvel unknown CA", f) &&
            make_leaf(c, "good", "ca", "good", "/CN=localhost", "", "", f) &&
            make_leaf(c, "expired", "ca", "good", "/CN=localhost", "20200101000000Z",
                      "20210101000000Z", f) &&
            make_leaf(c, "not-yet-valid", "ca", "good", "/CN=localhost", "20990101000000Z",
                      "21000101000000Z", f) &&
            make_leaf(c, "other-host", "ca", "other_host", "/CN=other.example", "", "", f) &&
            make_leaf(c, "cn-only", "ca", "cn_only", "/CN=localhost", "", "", f) &&
            make_leaf(c, "ip-as-dns", "ca", "ip_as_dns", "/CN=127.0.0.1", "", "", f) &&
            make_leaf(c, "client-auth", "ca", "client_auth", "/CN=localhost", "", "", f) &&
            make_leaf(c, "unknown-ca", "other-ca", "good", "/CN=localhost", "", "", f) &&
            make_leaf(c, "rsa-1024", "ca", "good", "/CN=localhost", "", "", f,
                      "RSA -pkeyopt rsa_keygen_bits:1024") &&
            make_leaf(c, "sha1-signed", "ca", "good", "/CN=localhost", "", "", f,
                      "EC -pkeyopt ec_paramgen_curve:P-256", "sha1") &&
            make_leaf(c, "intermediate", "ca", "intermediate", "/CN=morvel test intermediate",
                      "", "", f);
  if (ok) {
    // The intermediate becomes a CA of its own for the "chained" leaf.
    std::string d = c.path("inter-ca");
    ok = mkdir(d.c_str(), 0700) == 0 && mkdir((d + "/new").c_str(), 0700) == 0 &&
         write_file(d + "/index.txt", "") && write_file(d + "/serial", "2000\n") &&
         write_file(d + "/ca.cnf", ca_config(d)) &&
         run("cp '" + c.path("intermediate.pem") + "' '" + d + "/cert.pem' && cp '" +
                 c.path("intermediate.key") + "' '" + d + "/key.pem'",
             f) &&
         make_leaf(c, "chained", "inter-ca", "good", "/CN=localhost", "", "", f);
  }
  if (ok) {
    std::string self_key = c.path("self-signed.key");
    ok = make_key(self_key, f) &&
         run("openssl req -new -x509 -config '" + c.path("ext.cnf") + "' -key '" + self_key +
                 "' -out '" + c.path("self-signed.pem") +
                 "' -subj /CN=localhost -days 30 -sha256 -extensions good",
             f);
  }
  if (!ok) return c;
  c.ca_file = c.path("ca/cert.pem");
  c.other_ca = c.path("other-ca/cert.pem");
  c.empty_file = c.path("empty.pem");
  for (const char* kind : {"good", "expired", "not-yet-valid", "other-host", "cn-only",
                           "ip-as-dns", "client-auth", "unknown-ca", "self-signed", "chained",
                           "rsa-1024", "sha1-signed"}) {
    c.leaves[kind] = TestLeaf{c.path(std::string(kind) + ".pem"),
                              c.path(std::string(kind) + ".key"), ""};
  }
  c.leaves["chained"].chain = c.path("intermediate.pem");
  c.ok = true;
  return c;
}

#endif  // _WIN32

}  // namespace certs_detail

#ifdef _WIN32

inline const TestCerts& test_certs() {
  static const TestCerts certs = certs_detail::generate();
  return certs;
}

#else

// Generated on first use and kept for the rest of the process (the directory is removed at exit).
inline const TestCerts& test_certs() {
  static const TestCerts certs = [] {
    TestCerts c = certs_detail::generate();
    if (!c.dir.empty()) {
      static std::string dir_to_remove;
      dir_to_remove = c.dir;
      std::atexit([] {
        std::string cmd = "rm -rf '" + dir_to_remove + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
      });
    }
    return c;
  }();
  return certs;
}

#endif  // _WIN32

// Makes opts trust the test CA in ca_path and nothing else: as its ca_file with OpenSSL; with
// Schannel, which takes no CA file, through a chain engine whose only root is the CA of
// MORVEL_TLS_CERT_DIR, for the rest of the process. False when that could not be set up.
inline bool trust_test_ca(TlsOptions* opts, const std::string& ca_path) {
#ifdef _WIN32
  (void)ca_path;
  static TestRoots roots;
  opts->trust_source = 0;
  opts->ca_file = nullptr;
  return roots.ready();
#else
  opts->trust_source = 1;
  opts->ca_file = ca_path.c_str();
  return true;
#endif
}

}  // namespace mv::test
