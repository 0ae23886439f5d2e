// The server's reading of a connection run on bytes in memory: the requests it hands on and the refusal that
// ends it, the same whether the bytes arrive at once or one at a time.
#include "platform/web/request_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace selatan;

// Each case gives raw connection bytes, the targets that must be handed on before reading ends,
// and the refusal. A refusal does not undo earlier requests: in the last case /a is handed on and
// the 400 belongs to the request after it.
TEST(RequestReader, ReadsRequestsAndRefusalsAsTheServerDoes) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> targets;  // of the requests handed on, in order
    // The status the reading ends with, or 0 when nothing is refused.
    int refusal;
  } cases[] = {
      {"two pipelined requests", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b?q=1 HTTP/1.1\r\nHost: x\r\n\r\n",
       {"/a", "/b?q=1"}, 0},
      {"HTTP/1.0 closes after its request", "GET /a HTTP/1.0\r\n\r\nGET /b HTTP/1.0\r\n\r\n", {"/a"}, 0},
      {"a chunked body", "POST /k HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {"/k"}, 0},
      {"a coding other than chunked", "POST /k HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       {}, 501},
      {"a second Host", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", {}, 400},
      {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\nAccept: */*\r\n\r\n", {}, 400},
      {"a folded field", "GET /a HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", {}, 400},
      {"a folded Transfer-Encoding", "POST /k HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip,\r\n\tchunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n", {}, 400},
      {"a value that begins on the next line", "POST /k HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n", {}, 400},
      {"a folded trailer", "POST /k HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
       "X-T: a\r\n b\r\n\r\n", {}, 400},
      {"blanks inside and around a value", "GET /a HTTP/1.1\r\nHost: x\r\nX-A:   one  two \t\r\nX-B:\r\n\r\n", {"/a"}, 0},
      {"headers over the limit", "GET /a HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(200, 'v') + "\r\n\r\n", {},
       431},
      {"a body over the limit", "POST /k HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n", {}, 413},
      {"a request after a good one is refused", "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/2.0\r\n\r\n", {"/a"},
       400},
  };
  // Small limits keep the cases short: the 200-byte header value goes past 128, and a
  // Content-Length of 101 is one over the body limit of 100, refused although no body byte
  // follows.
  web::ServerOptions options;
  options.header_limit = 128;
  options.body_limit = 100;
  for (const auto& c : cases) {
    // Zero hands over the bytes at once; one puts a break between each pair of bytes, for example
    // between CR and LF or inside a chunk size. Both must give the same result.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}}) {
      const auto reading = web::read_connection(c.bytes, options, piece);
      std::vector<std::string> targets;
      for (const auto& r : reading.requests) targets.push_back(r.request.target);
      // The whole lists are compared, so a missing, extra or reordered request fails. EXPECT lets
      // the remaining cases run after a mismatch.
      EXPECT_EQ(targets, c.targets) << c.what << ", reads of " << piece;
      EXPECT_EQ(reading.refusal, c.refusal) << c.what << ", reads of " << piece;
    }
  }
}

TEST(RequestReader, HandsOnTheDecodedBodyAndWhatTheServerWouldAnswerFirst) {
  web::ServerOptions options;
  const auto reading = web::read_connection(
      "POST /k HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
      options);
  // Must stop the test on a wrong count, because the next line takes a reference to the first
  // element.
  ASSERT_EQ(reading.requests.size(), 1u);
  const auto& read = reading.requests[0];
  EXPECT_EQ(read.request.method, "POST");
  // The chunks of 3 and 2 bytes are joined, with their size lines and line ends removed.
  EXPECT_EQ(read.request.body, "abcde");
  EXPECT_TRUE(read.continue_sent);
  EXPECT_TRUE(read.keep_alive);
  // The version is kept as a number, 11 for the HTTP/1.1 in the request line.
  EXPECT_EQ(read.version, 11u);
}

// The trailer after the zero chunk repeats Host with another value. It must neither add a third
// field nor replace the first one, while the body still reads as abc.
TEST(RequestReader, KeepsTheHeaderSectionsFieldsAndNotTheTrailers) {
  web::ServerOptions options;
  const auto reading = web::read_connection(
      "POST /k HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nHost: y\r\n\r\n", options);
  ASSERT_EQ(reading.requests.size(), 1u);
  const auto& fields = reading.requests[0].request.headers.fields();
  // Two fields were sent in the header section; the indexing below relies on this count.
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name + ": " + fields[0].value, "Host: x");
  EXPECT_EQ(fields[1].name, "Transfer-Encoding");
  EXPECT_EQ(reading.requests[0].request.body, "abc");
}
