// An outside application built against the installed package. It includes
// every public header of the consumer and of the message model (the list is
// made from the source tree by the test), then uses a few of them.
#include QRVQD_ALL_PUBLIC_HEADERS

#include <EncryptionWrapper.h>

#include <cstdio>
#include <memory>

int main() {
  pxn::EncryptionWrapper w(pxn::EncryptionWrapper::key_type(32, 7));
  pxn::EncryptionWrapper::data_type ct;
  pxn::EncryptionWrapper::key_type iv;
  std::string err, back;
  if (w.encrypt("hello", ct, iv, err) != 0 || w.decrypt(ct, iv, back, err) != 0 ||
      back != "hello") {
    std::fprintf(stderr, "round trip through the installed library failed: %s\n", err.c_str());
    return 1;
  }
  std::unique_ptr<MD::MD_Message> msg = MD::MD_Message::createFromPB(1);
  if (!msg) {
    std::fprintf(stderr, "the installed library made no message\n");
    return 1;
  }
  std::printf("%s\n", pxn::EncryptionWrapper::bytes_to_hex({0xab}).c_str());
  return 0;
}
