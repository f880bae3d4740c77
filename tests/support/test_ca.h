// A throw-away certificate authority for TLS tests, made with the openssl
// command: ca.pem, a server certificate signed by it (srv.pem/srv.key, names
// localhost and 127.0.0.1) and a self-signed one nobody trusts (rogue.pem).
#pragma once

#include <stdlib.h>

#include <string>

#include "support/tmp_dir.h"

namespace qxtest {

class TestCa {
public:
  TestCa() {
    const std::string d = dir_.path();
    std::string cmd =
        "cd '" + d + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj '/CN=qxtest CA' -days 2 && "
        "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj '/CN=localhost' && "
        "printf 'subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1\\n' > srv.ext && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
        "-extfile srv.ext && "
        "openssl req -newkey rsa:2048 -nodes -keyout other.key -out other.csr -subj '/CN=elsewhere.test' && "
        "printf 'subjectAltName=DNS:elsewhere.test\\n' > other.ext && "
        "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out other.pem -days 2 "
        "-extfile other.ext && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout rogue.key -out rogue.pem -subj '/CN=localhost' "
        "-addext 'subjectAltName=DNS:localhost,DNS:127.0.0.1' -days 2";
    ok_ = system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
  }
  bool ok() const { return ok_; }
  std::string file(const std::string &name) const { return dir_.file(name); }

private:
  TmpDir dir_;
  bool ok_ = false;
};

}  // namespace qxtest
