// Sends one GET carrying credential headers to the URL in argv[1]; run by the
// client tests with CURLOPT_VERBOSE set, which the client reads once per process.
#include <vorn/HttpClient2.h>
#include <vorn/HttpRequest2.h>
#include <vorn/HttpResponse2.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  vorn::HttpRequest2 req(argv[1]);
  req.method(vorn::HTTPMETHOD_GET);
  req.version(vorn::HTTPVERSION_11);
  req.header().set_helper("Authorization", "Bearer s3cret-authorization");
  req.header().set_helper("X-Qrv-QrvSessionId", "s3cret-session");
  req.header().set_helper("X-Qrv-Auth-Token", "s3cret-token");
  req.header().set_helper("X-Visible", "shown-req");
  vorn::HttpResponse2 rsp;
  vorn::HttpClient2 client;
  const int rc = client.send_request(rsp, req, 5);
  return rc == 0 && static_cast<int>(rsp.status()) == 200 ? 0 : 1;
}
