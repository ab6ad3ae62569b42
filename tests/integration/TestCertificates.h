// TestCertificates - a certificate authority of its own, made at test time with the openssl
// command, and server certificates it signs for 127.0.0.1.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "TempDir.h"

namespace smtp::testing {

class TestCertificates {
 public:
  TestCertificates() {
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA'");
  }

  // Makes name.pem (the certificate, signed by the authority) and name.key for 127.0.0.1.
  void Issue(const std::string& name) {
    Run("printf 'subjectAltName=IP:127.0.0.1\\n' > " + name + ".ext");
    Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
        ".key -out " + name + ".csr -subj '/CN=" + name + "'");
    Run("openssl x509 -req -in " + name +
        ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
        "-extfile " +
        name + ".ext -out " + name + ".pem");
  }

  std::string Path(const std::string& file) const { return (dir_.Path() / file).string(); }
  std::string Authority() const { return Path("ca.pem"); }

 private:
  void Run(const std::string& command) const {
    const std::string line = "cd '" + dir_.Path().string() + "' && " + command + " 2>/dev/null";
    if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + command);
  }

  integration::TempDir dir_;
};

}  // namespace smtp::testing
