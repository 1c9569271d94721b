// Requests the server connections must refuse and close on, each with the
// status HttpServerConnection and the first-generation HttpConnection answer
// (with a header limit of 8192 bytes or less); the simple connections
// answer every one with their one 400. Rows that carry a request behind the
// refused one check that nothing more is parsed out of the bytes; rows that
// end without CR LF CR LF check that the refusal comes at once instead of
// waiting for the client to leave.
#pragma once

#include <string>
#include <vector>

namespace qrvqd_test {

struct RefusalRow {
  const char* name;
  std::string bytes;
  int status_server;     // HttpServerConnection; 0: not refused there
  int status_first_gen;  // HttpConnection; 0: not refused there
  // Served by the connections that read requests with HttpRequest2
  // (HttpConnection2, HttpConnection3).
  bool served_by_request_parser = false;
};

inline std::vector<RefusalRow> refusal_rows() {
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string crlfs;
  for (int i = 0; i < 4600; ++i) crlfs += "\r\n";
  const std::string nul(1, '\0');
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  return {
      {"unknown method", "BREW / HTTP/1.1\r\nHost: h\r\n\r\n", 405, 405},
      {"lower-case method", "get / HTTP/1.1\r\nHost: h\r\n\r\n", 405, 405},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 400, 0},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400, 0},
      {"HTTP/11.1", "GET / HTTP/11.1\r\nHost: h\r\n\r\n", 400, 0},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: h\r\n\r\n", 400, 0},
      {"no version", "GET /\r\nHost: h\r\n\r\n", 400, 400},
      {"two blanks in the request line", "GET  / HTTP/1.1\r\nHost: h\r\n\r\n", 400, 400},
      {"blank inside the URL", "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n", 400, 400},
      {"NUL inside the URL", "GET /a" + nul + "b HTTP/1.1\r\nHost: h\r\n\r\n", 400, 400},
      {"NUL inside a name", "GET / HTTP/1.1\r\nHost: h\r\nX" + nul + "A: 1\r\n\r\n", 400, 400},
      {"NUL inside a value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: 1" + nul + "2\r\n\r\n", 400, 400},
      {"bare CR hides a length",
       "POST / HTTP/1.1\r\nHost: h\r\nX-A: a\rContent-Length: 35\r\n\r\n" + smuggled, 400, 400},
      {"bare LF hides a length",
       "POST / HTTP/1.1\r\nHost: h\r\nX-A: a\nContent-Length: 35\r\n\r\n" + smuggled, 400, 400},
      {"header ending in bare line feeds", "GET / HTTP/1.1\nHost: h\n\n", 400, 400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, 0},
      {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, 0},
      {"Host list", "GET / HTTP/1.1\r\nHost: a, b\r\n\r\n", 400, 0},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, 0},
      {"header line past the header limit",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 400, 413},
      {"coding before chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       400, 501},
      {"chunk size after a blank",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n" +
           smuggled,
       400, 501},
      {"chunked on HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400, 400},
      // Blank lines before the request line are skipped without counting
      // them, except by HttpConnection.
      {"blank lines past the header limit", crlfs + "GET / HTTP/1.1\r\nHost: h\r\n\r\n", 0, 413,
       true},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"
       "\r\n" +
           smuggled,
       400, 501},
      {"control byte in a name", "GET / HTTP/1.1\r\nHost: h\r\nX\x01A: 1\r\n\r\n", 400, 400},
      {"DEL in a name", "GET / HTTP/1.1\r\nHost: h\r\nX\x7F: 1\r\n\r\n", 400, 400},
      // The chunk lines and trailers are lines too: a reader that ends a
      // line at a bare LF takes what follows for the next request.
      {"bare LF ends the trailers", chunked + "0\r\n\n" + smuggled, 400, 501},
      {"bare CR inside the trailers", chunked + "0\r\nX-A: a\rX-B: b\r\n\r\n" + smuggled, 400, 501},
      {"bare LF inside a chunk extension", chunked + "3;a\nb\r\nabc\r\n0\r\n\r\n" + smuggled, 400,
       501},
      {"trailers without end", chunked + "0\r\nX-A: " + std::string(9000, 'a'), 400, 501},
      {"chunk extension without end", chunked + "3;" + std::string(9000, 'a'), 400, 501},
  };
}

}  // namespace qrvqd_test
