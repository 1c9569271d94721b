// An outside application built against the installed package.
#include <EncryptionWrapper.h>

#include <cstdio>

int main() {
  pxn::EncryptionWrapper w(pxn::EncryptionWrapper::key_type(32, 7));
  pxn::EncryptionWrapper::data_type ct;
  pxn::EncryptionWrapper::key_type iv;
  std::string err, back;
  if (w.encrypt("hello", ct, iv, err) != 0 || w.decrypt(ct, iv, back, err) != 0 || back != "hello") {
    std::fprintf(stderr, "round trip through the installed library failed: %s\n", err.c_str());
    return 1;
  }
  std::printf("%s\n", pxn::EncryptionWrapper::bytes_to_hex({0xab}).c_str());
  return 0;
}
