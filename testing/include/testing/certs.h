// A private certificate authority for tests: a self-signed CA and leaf certificates it issues,
// all as PEM texts, made in memory with OpenSSL. Leaves are fit for both TLS server and client
// use and carry the given names (DNS names, or IP addresses in their text form).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorv::testing {

enum class KeyKind { Ec, Rsa, Ed25519 };
// How the private key is written: PKCS#8 ("PRIVATE KEY"), or the key type's own form (PKCS#1
// "RSA PRIVATE KEY", SEC1 "EC PRIVATE KEY").
enum class KeyForm { Pkcs8, Traditional };

struct Issued {
  std::string cert_pem;
  std::string key_pem;
  std::string cert_der;
};

class TestCa {
 public:
  explicit TestCa(std::string_view common_name);
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;

  const std::string& cert_pem() const;
  // An intermediate CA under this one.
  TestCa intermediate(std::string_view common_name) const;
  Issued issue(std::string_view common_name, const std::vector<std::string>& names,
               KeyKind kind = KeyKind::Ec, KeyForm form = KeyForm::Pkcs8) const;
  // A leaf like `issue`'s whose validity ended an hour ago.
  Issued issue_expired(std::string_view common_name, const std::vector<std::string>& names) const;

  struct State;

 private:
  explicit TestCa(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace quorv::testing
