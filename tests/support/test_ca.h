// A throwaway certificate authority and a certificate for 127.0.0.1 signed
// by it, made when a test starts (P-256 keys, valid for a day), so that a
// TLS stand-in can serve on loopback and the program under test can check
// its certificate against this CA alone. The files lie in a temporary folder
// removed with the object.
#pragma once

#include <string>

namespace morvalix::testing {

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA's certificate (PEM), to trust.
  const std::string& ca_file() const { return ca_file_; }
  // The leaf's certificate and private key (PEM), for the server.
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  std::string dir_;
  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
};

}  // namespace morvalix::testing
