// The request context and the URL handler defaults on their own: contexts
// built without a connection (as one is after its connection let go).
#include <vorn/HttpContext.h>
#include <vorn/HttpLogEvent.h>
#include <vorn/HttpUrlHandler.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"

namespace vorn {
namespace {

HttpRequest2 request_with(const std::vector<std::pair<std::string, std::string>>& headers,
                          HttpMethod method = HTTPMETHOD_GET,
                          HttpVersion version = HTTPVERSION_11) {
  HttpRequest2 r("http://h/p");
  r.method(method);
  r.version(version);
  for (const auto& h : headers) r.header().set_helper(h.first, h.second);
  return r;
}

// The context appends its key to the incoming X-Qrv-Chain-Id unless the chain already ends with
// it. It rewrites the request header only when the chain changed. Only the last element is
// compared, so "k,a" becomes "k,a,k".
TEST(HttpContext, ChainIdTable) {
  const struct {
    const char* name;
    const char* incoming;  // nullptr: no header
    const char* chain;
    bool header_changed;
  } cases[] = {
      {"no chain", nullptr, "k", true},
      {"chain grows", "a,b", "a,b,k", true},
      {"chain ending in the key", "a,k", "a,k", false},
      {"chain equal to the key", "k", "k", false},
      {"key inside, not at the end", "k,a", "k,a,k", true},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.incoming != nullptr) h.push_back({"X-Qrv-Chain-Id", c.incoming});
    // Built with no connection and no handler: the context stands on the request and the key
    // alone.
    HttpContext ctx(nullptr, nullptr, request_with(h), "k");
    EXPECT_EQ(ctx.chain_id(), c.chain) << c.name;
    std::string in_request;
    ctx.request().header().get_lower("x-qrv-chain-id", &in_request);
    // An unchanged header keeps the incoming value, or stays absent and reads empty.
    EXPECT_EQ(in_request,
              c.header_changed ? std::string(c.chain) : std::string(c.incoming ? c.incoming : ""))
        << c.name;
  }
}

TEST(HttpContext, RequestKeyGoesToTheResponseAndToARequestWithoutOne) {
  // Without an incoming key, the context writes its own key into the request and into the
  // response, which starts as 200 OK.
  HttpContext fresh(nullptr, nullptr, request_with({}), "NEWKEY");
  EXPECT_EQ(fresh.request().header().get<std::string>("x-qrva-request-key"), "NEWKEY");
  EXPECT_EQ(fresh.response().header().get<std::string>("X-Qrva-Request-Key"), "NEWKEY");
  EXPECT_EQ(fresh.response().status(), HTTPSTATUS_OK);
  EXPECT_EQ(fresh.response().reason(), "OK");
  // The header is set in a different case than it is read, so the lookup ignores case.
  HttpContext forwarded(nullptr, nullptr, request_with({{"X-QRVA-Request-Key", "given"}}), "given");
  EXPECT_EQ(forwarded.request().header().get<std::string>("x-qrva-request-key"), "given");
  EXPECT_EQ(forwarded.request_key(), "given");
}

// The cases put X-Forwarded-For ahead of X-Orig-Client-Addr, and Orig-Client-Addr ahead of
// X-Orig-Client-Addr. The value comes back whole, a list included, and no header gives an empty
// address.
TEST(HttpContext, ClientAddressFromTheFirstForwardingHeaderPresent) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    const char* ip;
  } cases[] = {
      {{{"X-Forwarded-For", "1.1.1.1, 2.2.2.2"}}, "1.1.1.1, 2.2.2.2"},
      {{{"Orig-Client-Addr", "3.3.3.3"}, {"X-Orig-Client-Addr", "4.4.4.4"}}, "3.3.3.3"},
      {{{"X-Orig-Client-Addr", "4.4.4.4"}, {"X-Forwarded-For", "5.5.5.5"}}, "5.5.5.5"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    HttpContext ctx(nullptr, nullptr, request_with(c.headers), "k");
    EXPECT_EQ(ctx.client_ip(), c.ip);
  }
}

TEST(HttpContext, SendsWithoutConnectionFailAndASecondHeaderIsRefused) {
  qrvqd_test::LogCapture log;
  HttpContext ctx(nullptr, nullptr, request_with({}), "K1");
  std::string peer = "untouched";
  // A failed lookup leaves the out-parameter as it was.
  EXPECT_FALSE(ctx.get_peer_addr(&peer));
  EXPECT_EQ(peer, "untouched");
  EXPECT_FALSE(ctx.header_sent());
  // A body as the first send carries the prepared response: the header
  // counts as sent even though the connection is gone.
  EXPECT_EQ(ctx.send_body("x", 1, HTTPCONTENTSTATUS_COMPLETE), 32);
  EXPECT_TRUE(ctx.header_sent());
  EXPECT_TRUE(log.contains("K1 send_header() after connection was closed."));
  EXPECT_EQ(ctx.send_body("y", 1, HTTPCONTENTSTATUS_COMPLETE), 32);
  EXPECT_TRUE(log.contains("K1 send_body() after connection was closed."));
  // The header went out with the first body, so an error answer is a second header. It is refused
  // and logged, and the test matches the message byte for byte, double blank included.
  EXPECT_EQ(ctx.send_error(HTTPSTATUS_NOT_FOUND, "gone"), 22);
  EXPECT_TRUE(
      log.contains("K1 invariant violated: send_header()  called twice, dropping response"));
}

TEST(HttpContext, HandlesShareOneExchange) {
  // On the heap so that the first handle can be destroyed while its copy lives on.
  HttpContext* first = new HttpContext(nullptr, nullptr, request_with({}), "k");
  const void* identity = first->impl_address();
  // Copying shares the same exchange and counts one more handle; a change made through either
  // handle is seen through both.
  HttpContext copy(*first);
  EXPECT_EQ(first->refcount(), 2u);
  EXPECT_TRUE(copy == *first);
  copy.response().status(HTTPSTATUS_ACCEPTED);
  EXPECT_EQ(first->response().status(), HTTPSTATUS_ACCEPTED);
  delete first;
  EXPECT_EQ(copy.refcount(), 1u);
  EXPECT_EQ(copy.impl_address(), identity);
  HttpContext other(nullptr, nullptr, request_with({}), "o");
  // Assigning makes other share copy's exchange, which raises copy's count to 2.
  other = copy;
  EXPECT_EQ(other.impl_address(), identity);
  EXPECT_EQ(copy.refcount(), 2u);
  // Assigning a handle to itself must leave the count unchanged.
  other = other;
  EXPECT_EQ(copy.refcount(), 2u);
}

TEST(HttpContext, LogRecordIsMadeOnDemandAndTakenOnce) {
  HttpContext ctx(nullptr, nullptr, request_with({}), "k");
  // No record exists until event_log() is used. event_log() makes one, release_log() hands it to
  // the caller, who deletes it, and the context is then left without one.
  EXPECT_EQ(ctx.release_log(), nullptr);
  ctx.event_log()["a"] = JsonValue(1);
  HttpLogEvent* ev = ctx.release_log();
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(ev->fields().count("a"), 1u);
  EXPECT_EQ(ctx.release_log(), nullptr);
  delete ev;
}

TEST(HttpContext, UrlParametersAreFoundWithoutCase) {
  HttpContext ctx(nullptr, nullptr, request_with({}), "k");
  HttpUrlParamMap params;
  params["Id"] = "7";
  // Swapping hands the context's empty map back to the caller.
  ctx.swap_url_param_map(params);
  EXPECT_TRUE(params.empty());
  std::string v;
  // "Id" is found as "ID": parameter names are matched without regard to case.
  EXPECT_TRUE(ctx.get_url_param("ID", &v));
  EXPECT_EQ(v, "7");
  EXPECT_FALSE(ctx.get_url_param("other", &v));
}

// --- handler defaults -------------------------------------------------------------

class Recorder : public HttpUrlHandler {
 public:
  // Counts dispatches and catches the response header that the base class sends, so the tests can
  // read what was answered without a connection. handle_request defers to the base class's
  // dispatch.
  Recorder() : HttpUrlHandler("Recorder") {}
  void handle_get(HttpContext&) override { ++gets; }
  void handle_request(HttpContext& ctx) override {
    ++requests;
    HttpUrlHandler::handle_request(ctx);
  }
  int send_response_header(const HttpResponse2& rsp, HttpContentStatus status,
                           HttpContext&) override {
    sent_status = rsp.status();
    sent_reason = rsp.reason();
    sent_content = status;
    return 0;
  }
  int gets = 0;
  int requests = 0;
  int sent_status = 0;
  std::string sent_reason;
  // Stays UNDEFINED until a header is caught, as sent_status stays 0 and sent_reason stays empty.
  HttpContentStatus sent_content = HTTPCONTENTSTATUS_UNDEFINED;
};

// Only an HTTP/1.0 POST needs a Content-Length. A missing one is refused, text reads as 0 and
// passes, and a negative value is refused with its own reason. A passing case sends nothing, so
// the caught reason stays empty.
TEST(HttpUrlHandler, ValidateTable) {
  const struct {
    const char* name;
    HttpMethod method;
    HttpVersion version;
    const char* length;  // nullptr: no header
    bool passes;
    const char* reason;
  } cases[] = {
      {"HTTP/1.1 POST without length", HTTPMETHOD_POST, HTTPVERSION_11, nullptr, true, ""},
      {"HTTP/1.0 GET without length", HTTPMETHOD_GET, HTTPVERSION_10, nullptr, true, ""},
      {"HTTP/1.0 POST without length", HTTPMETHOD_POST, HTTPVERSION_10, nullptr, false,
       "Content-Length header required"},
      {"HTTP/1.0 POST, text length reads 0", HTTPMETHOD_POST, HTTPVERSION_10, "abc", true, ""},
      {"HTTP/1.0 POST, negative length", HTTPMETHOD_POST, HTTPVERSION_10, "-1", false,
       "Valid Content-Length header value required"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h;
    if (c.length != nullptr) h.push_back({"Content-Length", c.length});
    Recorder r;
    HttpContext ctx(nullptr, &r, request_with(h, c.method, c.version), "k");
    EXPECT_EQ(r.validate_request(ctx), c.passes) << c.name;
    EXPECT_EQ(r.sent_reason, c.reason) << c.name;
    if (!c.passes) {
      EXPECT_EQ(r.sent_status, 411) << c.name;
      EXPECT_EQ(r.sent_content, HTTPCONTENTSTATUS_COMPLETE) << c.name;
    }
  }
}

TEST(HttpUrlHandler, MethodsWithoutAnOverrideAnswer405) {
  // Recorder overrides handle_get only, so every other method falls to the base default of 405.
  // That includes POST and values outside the named ones, such as 42.
  for (HttpMethod m :
       {HTTPMETHOD_PUT, HTTPMETHOD_CONNECT, HTTPMETHOD_OPTIONS, HTTPMETHOD_POST, HTTPMETHOD_DELETE,
        HTTPMETHOD_HEAD, HTTPMETHOD_TRACE, HTTPMETHOD_UNDEFINED, static_cast<HttpMethod>(42)}) {
    Recorder r;
    HttpContext ctx(nullptr, &r, request_with({}, m), "k");
    r.handle_request(ctx);
    EXPECT_EQ(r.gets, 0) << m;
    EXPECT_EQ(r.sent_status, 405) << m;
    EXPECT_EQ(r.sent_reason, "METHOD NOT ALLOWED") << m;
  }
  Recorder r;
  HttpContext ctx(nullptr, &r, request_with({}, HTTPMETHOD_GET), "k");
  r.handle_request(ctx);
  EXPECT_EQ(r.gets, 1);
  // GET reaches handle_get, and no header is caught because Recorder's handle_get sends none.
  EXPECT_EQ(r.sent_status, 0);
}

TEST(HttpUrlHandler, BodyInPiecesReachesHandleRequestOnceAndAFailedBodyNever) {
  Recorder r;
  HttpRequest2 req = request_with({}, HTTPMETHOD_GET);
  // The header arrives with a body still to come, so handle_request_header must not dispatch yet.
  req.body().status(HTTPCONTENTSTATUS_CONTINUE);
  HttpContext ctx(nullptr, &r, req, "k");
  r.handle_request_header(ctx);
  EXPECT_EQ(r.requests, 0);
  ctx.request().body().append("a", 1, HTTPCONTENTSTATUS_CONTINUE);
  r.handle_request_body(ctx);
  ctx.request().body().append("b", 1, HTTPCONTENTSTATUS_CONTINUE);
  r.handle_request_body(ctx);
  EXPECT_EQ(r.requests, 0);
  ctx.request().body().append("c", 1, HTTPCONTENTSTATUS_COMPLETE);
  // The piece marked COMPLETE dispatches exactly once, and that dispatch reaches handle_get.
  r.handle_request_body(ctx);
  EXPECT_EQ(r.requests, 1);
  EXPECT_EQ(r.gets, 1);

  Recorder failed;
  HttpContext ctx2(nullptr, &failed, req, "k2");
  failed.handle_request_header(ctx2);
  // A body that ends in error is never dispatched.
  ctx2.request().body().append(nullptr, 0, HTTPCONTENTSTATUS_ERROR);
  failed.handle_request_body(ctx2);
  EXPECT_EQ(failed.requests, 0);
}

}  // namespace
}  // namespace vorn
