/*
 * Exercises the loopback HTTP server and its network helpers over real sockets. Each HttpServer
 * test starts a Server with chosen ServerOptions and a handler, sends raw request bytes on a new
 * connection, and compares the bytes that come back. The helpers read until the server closes,
 * then split the reply at the first CRLF and at the blank line, so every check relies on the
 * server closing the connection after each response. LogCapture, held by the fixture, records the
 * server's log lines so tests can assert on them. The remaining tests call the request accessors,
 * the form decoder, IPv4 parsing and TcpStream directly, with no server.
 */
#include "ostrel/http.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <fstream>
#include <mutex>

#include "ostrel/log.h"
#include "tests/support/log_capture.h"

namespace {

using ostrel::http::Request;
using ostrel::http::Response;
using ostrel::http::Server;
using ostrel::http::ServerOptions;
using ostrel::net::TcpStream;

constexpr std::uint32_t kLoopback = 0x7F000001u;

// Throws with the error text that TcpStream filled in, so a failed connect fails the calling test
// instead of handing back an empty stream.
TcpStream connect_to(std::uint16_t port) {
  std::string error;
  auto stream = TcpStream::connect({kLoopback, port}, error);
  if (!stream) throw std::runtime_error(error);
  return std::move(*stream);
}

// Everything the server sends until it closes.
std::string read_all(TcpStream& stream) {
  std::string out;
  // Appends while read_some reports data. Any other outcome (closed, timed out, failed) ends the
  // loop, so a read timeout yields whatever arrived so far rather than an error.
  while (stream.read_some(out) == ostrel::net::ReadOutcome::data) {
  }
  return out;
}

// A failed send is recorded as a non-fatal failure and the read still runs, so the test sees
// whatever the server replied.
std::string exchange(std::uint16_t port, std::string_view raw) {
  TcpStream stream = connect_to(port);
  std::string error;
  EXPECT_TRUE(stream.send_all(raw, error)) << error;
  return read_all(stream);
}

// If there is no CRLF, find returns npos and substr returns the whole string. For example, an
// empty reply gives an empty status line.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::string body_of(const std::string& response) {
  // For example, "HTTP/1.1 200 OK\r\n...\r\n\r\nhello\n" gives "hello\n". A reply with no blank
  // line, such as an empty one, gives "".
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

using psx::test::LogCapture;

// Answers with the method, target, body and headers it received.
Response echo(const Request& r) {
  // Produces text like "POST /x [abc] <content-length=3>". Headers keep their received order and
  // spelling, which lets StatusTable check trimming and whether duplicates are kept.
  std::string out = r.method + " " + r.target + " [" + r.body + "]";
  for (const auto& h : r.headers) out += " <" + h.name + "=" + h.value + ">";
  return Response::text(200, "OK", out);
}

// The server is built in start() rather than in the constructor, so each test picks its own
// options and handler.
class HttpServer : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}, ostrel::http::Handler handler = echo) {
    server_ = std::make_unique<Server>(options, std::move(handler));
    ASSERT_TRUE(server_->start());
    // A zero port would mean no reachable listener, and every later exchange would fail.
    ASSERT_NE(server_->port(), 0);
  }
  std::uint16_t port() const { return server_->port(); }
  // Declared before server_, so the capture is destroyed after the server and still exists while
  // the server shuts down.
  LogCapture log_;
  std::unique_ptr<Server> server_;
};

// Pins the exact wire format of a buffered text response. The fixed headers come in this order,
// handler headers follow in the order they were added, and Content-Length counts the 6 bytes of
// "hello\n".
TEST_F(HttpServer, CompleteResponseWireFormat) {
  start({}, [](const Request&) {
    Response r = Response::text(200, "OK", "hello\n");
    r.headers.push_back({"X-One", "1"});
    r.headers.push_back({"X-Two", "2"});
    return r;
  });
  EXPECT_EQ(exchange(port(), "GET / HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n"
            "Cache-Control: no-store\r\nConnection: close\r\nX-One: 1\r\nX-Two: 2\r\n\r\nhello\n");
  // HTTP/1.0 requests are answered as 1.1.
  EXPECT_EQ(status_line(exchange(port(), "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.1 200 OK");
  // The listening line names the port actually bound, so the expected text is built from port().
  EXPECT_TRUE(log_.contains("[http] loopback server listening on http://127.0.0.1:" + std::to_string(port())));
}

TEST_F(HttpServer, StatusTable) {
  ServerOptions options;
  // With a limit of 100, the row declaring Content-Length 101 is the first one over it.
  options.max_body_bytes = 100;
  start(options);
  // Rejected rows cover a double space or missing part in the request line, a version other than
  // 1.0 or 1.1 (a trailing space counts), a header without a colon, and Content-Length values that
  // disagree, carry a sign, hold a space, are empty or equal 2^64. They also cover chunked
  // encoding and two Host headers, even equal ones. Accepted rows show that bytes past
  // Content-Length are dropped, that "2" and "02" count as agreeing, and that names and values
  // lose outer spaces and tabs but keep inner ones.
  struct Case {
    const char* request;
    const char* status;
    const char* body;
  } cases[] = {
      {"GET  /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed request line\n"},
      {" /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed request line\n"},
      {"GET /x\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed request line\n"},
      {"GET\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed request line\n"},
      {"GET /x HTTP/2.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       "only HTTP/1.0 and HTTP/1.1 are supported\n"},
      {"GET /x HTTP/1.1 \r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported",
       "only HTTP/1.0 and HTTP/1.1 are supported\n"},
      {"GET /x HTTP/1.1\r\nNoColon\r\n\r\n", "HTTP/1.1 400 Bad Request", "malformed request header\n"},
      {"POST /x HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 3\r\n\r\nabc", "HTTP/1.1 400 Bad Request",
       "invalid Content-Length\n"},
      {"POST /x HTTP/1.1\r\nContent-Length: +3\r\n\r\n", "HTTP/1.1 400 Bad Request", "invalid Content-Length\n"},
      {"POST /x HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", "HTTP/1.1 400 Bad Request", "invalid Content-Length\n"},
      {"POST /x HTTP/1.1\r\nContent-Length:\r\n\r\n", "HTTP/1.1 400 Bad Request", "invalid Content-Length\n"},
      {"POST /x HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "invalid Content-Length\n"},
      {"POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented",
       "Transfer-Encoding is not supported\n"},
      {"POST /x HTTP/1.1\r\nContent-Length: 101\r\n\r\n", "HTTP/1.1 413 Content Too Large",
       "request body is too large\n"},
      // Two Host headers: which one decides is a guess, so neither does.
      {"GET /x HTTP/1.1\r\nHost: 127.0.0.1:1\r\nhost: evil.example\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "more than one Host header\n"},
      {"GET /x HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", "HTTP/1.1 400 Bad Request", "more than one Host header\n"},
      // Accepted forms.
      {"POST /x HTTP/1.1\r\ncontent-length: 3\r\n\r\nabcdef", "HTTP/1.1 200 OK", "POST /x [abc] <content-length=3>"},
      {"POST /x HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 02\r\n\r\nab", "HTTP/1.1 200 OK",
       "POST /x [ab] <Content-Length=2> <Content-Length=02>"},
      {"GET /x?q=1 HTTP/1.1\r\nTransfer-Encoding:   \r\n  Host :  a b \t\r\n\r\n", "HTTP/1.1 200 OK",
       "GET /x?q=1 [] <Transfer-Encoding=> <Host=a b>"},
  };
  for (const auto& c : cases) {
    // Each row uses its own connection, because the server closes after every reply.
    const std::string response = exchange(port(), c.request);
    EXPECT_EQ(status_line(response), c.status) << c.request;
    EXPECT_EQ(body_of(response), c.body) << c.request;
  }
}

// The head and the 5000-byte body go out in six sends, so the server must keep reading until
// Content-Length is reached. A body exactly at max_body_bytes is accepted, and the handler echoes
// the size it received.
TEST_F(HttpServer, BodyAtTheLimitArrivesInPieces) {
  ServerOptions options;
  options.max_body_bytes = 5000;
  start(options, [](const Request& r) { return Response::text(200, "OK", std::to_string(r.body.size())); });
  TcpStream stream = connect_to(port());
  std::string error;
  ASSERT_TRUE(stream.send_all("PUT /b HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", error));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(stream.send_all(std::string(1000, 'b'), error));
  EXPECT_EQ(body_of(read_all(stream)), "5000");
}

TEST_F(HttpServer, HeaderLimitCountsTheTerminator) {
  ServerOptions options;
  options.max_header_bytes = 64;
  start(options);
  const std::string head = "GET / HTTP/1.1\r\nX: ";  // 19 bytes
  // The 19 head bytes plus 41 'a' plus the 4-byte CRLFCRLF make exactly 64, so the terminator
  // counts toward the limit.
  const std::string at_limit = head + std::string(64 - head.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(at_limit.size(), 64u);
  EXPECT_EQ(status_line(exchange(port(), at_limit)), "HTTP/1.1 200 OK");
  // 42 'a' make 65 bytes, one over the limit, which gets 431.
  const std::string over = head + std::string(64 - head.size() - 3, 'a') + "\r\n\r\n";
  const std::string response = exchange(port(), over);
  EXPECT_EQ(status_line(response), "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(body_of(response), "request headers are too large\n");
  // No terminator yet, but already past the limit.
  EXPECT_EQ(status_line(exchange(port(), std::string(65, 'G'))), "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST_F(HttpServer, IncompleteAndSilentRequests) {
  ServerOptions options;
  // Each case below ends within about this 200 ms wait rather than hanging.
  options.io_timeout_ms = 200;
  start(options);
  {
    TcpStream stream = connect_to(port());
    std::string error;
    ASSERT_TRUE(stream.send_all("GET / HTTP/1.1\r\nHost: x\r\n", error));
    ::shutdown(stream.native(), SHUT_WR);
    // After SHUT_WR the server reaches end of stream before the blank line, and it reports an
    // incomplete request rather than waiting for the timeout.
    const std::string response = read_all(stream);
    EXPECT_EQ(status_line(response), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(body_of(response), "request ended before it was complete\n");
  }
  {
    TcpStream stream = connect_to(port());  // sends nothing
    // read_all returns only once the server gives up on the silent connection and closes it.
    const std::string response = read_all(stream);
    EXPECT_EQ(status_line(response), "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(body_of(response), "request timed out\n");
  }
  {
    // A body that never completes times out too.
    TcpStream stream = connect_to(port());
    std::string error;
    // Ten body bytes are promised and only three are sent, so the head is complete but the body
    // never is.
    ASSERT_TRUE(stream.send_all("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", error));
    EXPECT_EQ(status_line(read_all(stream)), "HTTP/1.1 408 Request Timeout");
  }
}

TEST_F(HttpServer, ATricklingClientMeetsTheWholeRequestDeadline) {
  // One byte every 50 ms never lets a single receive wait 400 ms, yet the request as a
  // whole is over its 400 ms and is answered 408 while the client is still sending.
  ServerOptions options;
  options.io_timeout_ms = 400;
  start(options);
  TcpStream stream = connect_to(port());
  // Lets the sender quit once the reply is in. Without it, join would wait out the rest of 224
  // bytes at 50 ms each, about 11 s.
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string header = "GET / HTTP/1.1\r\nX-Slow: " + std::string(200, 'z');
    std::string error;
    for (std::size_t i = 0; i < header.size() && !stop; ++i) {
      // A failed send, for example after the server has closed, ends the thread instead of looping
      // on errors.
      if (!stream.send_all(header.substr(i, 1), error)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // took measures how long the server let the request run. A per-receive timeout alone would never
  // fire at this pace.
  const auto began = std::chrono::steady_clock::now();
  const std::string response = read_all(stream);
  const auto took = std::chrono::steady_clock::now() - began;
  stop = true;
  trickle.join();
  EXPECT_EQ(status_line(response), "HTTP/1.1 408 Request Timeout");
  EXPECT_LT(took, std::chrono::seconds(5)) << "200 bytes at 50 ms each would take 10 s";
}

TEST_F(HttpServer, LineBreakInAResponseHeaderIsNeverSent) {
  // A value containing a line feed would add a header line of the handler's choosing. The server
  // must replace the whole response with 500 and never write that value.
  start({}, [](const Request&) {
    Response r = Response::text(200, "OK", "secret");
    r.headers.push_back({"X-Split", "a\nSet-Cookie: b"});
    return r;
  });
  const std::string response = exchange(port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(response), "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(body_of(response), "invalid response header\n");
  EXPECT_EQ(response.find("Set-Cookie"), std::string::npos);
  server_->stop();
  EXPECT_TRUE(log_.contains("[http:error] response header holds a line break: X-Split"));
}

// Eight handlers are held blocked, the number of whole-request slots this test expects under
// default options. A ninth complete request must get 503 without reaching the handler, which
// entered staying at 8 confirms.
TEST_F(HttpServer, NinthWholeRequestIsRefusedWith503) {
  std::mutex m;
  std::condition_variable cv;
  int entered = 0;
  bool release = false;
  // Each call counts itself and signals, then blocks until release is set, so the main thread can
  // wait for exactly eight to be inside.
  start({}, [&](const Request&) {
    std::unique_lock lock(m);
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return Response::text(200, "OK", "done");
  });
  std::vector<TcpStream> held;
  std::string error;
  for (int i = 0; i < 8; ++i) {
    held.push_back(connect_to(port()));
    ASSERT_TRUE(held.back().send_all("GET / HTTP/1.1\r\n\r\n", error));
  }
  {
    std::unique_lock lock(m);
    // Waits up to 30 s for all eight handlers to be running. Only then are all slots known to be
    // taken before the ninth request goes out.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered == 8; }));
  }
  // A whole ninth request finds every slot taken.
  const std::string refused = exchange(port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(refused), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body_of(refused), "server is busy\n");
  {
    // Setting release under the mutex means a handler cannot miss it between testing the predicate
    // and going to sleep.
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  // The held connections are answered only after release, so each read returns the handler's body.
  for (auto& s : held) EXPECT_EQ(body_of(read_all(s)), "done");
  EXPECT_EQ(entered, 8);
}

// Clients that connect and send a byte now and then hold no slot a whole request needs:
// with eight of them (as many as there are slots) connected, a request is answered at
// once. With every waiting place taken, a new connection is let in and the one that has
// waited longest is turned away.
TEST_F(HttpServer, SlowClientsDoNotHoldTheSlotsOfWholeRequests) {
  ServerOptions options;
  options.max_connections = 8;
  options.max_waiting = 10;
  // A 20 s timeout keeps the slow clients from being dropped for silence during the test, so any
  // 503 they get comes from the waiting limit.
  options.io_timeout_ms = 20000;
  start(options);
  std::vector<TcpStream> slow;
  std::string error;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(connect_to(port()));
    // One byte is not a request line, so each of these connections is waiting rather than holding
    // a slot.
    ASSERT_TRUE(slow.back().send_all("G", error));
  }
  const auto began = std::chrono::steady_clock::now();
  const std::string served = exchange(port(), "GET /x HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(served), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(served), "GET /x []");
  // Being answered well inside the timeout shows the request did not queue behind the eight slow
  // connections.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  // Ten waiting places and now eleven slow clients: the first one is turned away.
  for (int i = 0; i < 3; ++i) {
    slow.push_back(connect_to(port()));
    ASSERT_TRUE(slow.back().send_all("G", error));
  }
  // slow.front() has waited longest, so it is the one expected to receive 503 and be closed.
  const std::string turned = read_all(slow.front());
  EXPECT_EQ(status_line(turned), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body_of(turned), "server is busy\n");
  // A further whole request is still served while ten connections wait.
  const std::string next = exchange(port(), "GET /y HTTP/1.1\r\n\r\n");
  EXPECT_EQ(body_of(next), "GET /y []");
  // The second is turned away for the whole request, the others still wait.
  EXPECT_EQ(status_line(read_all(slow[1])), "HTTP/1.1 503 Service Unavailable");
  for (std::size_t i = 2; i < slow.size(); ++i) {
    // Each remaining waiter is still expected to accept a byte.
    ASSERT_TRUE(slow[i].send_all("E", error)) << i;
  }
  server_->stop();
}

// Slow clients that come back as soon as they are turned away, more of them than the
// server has places: a client that sends its request at once is still served, each of
// the times it asks. The slow ones keep trying for the whole test.
TEST_F(HttpServer, SixtyFourReturningSlowClientsCannotKeepOutAWholeRequest) {
  ServerOptions options;
  options.io_timeout_ms = 60000;
  start(options);
  std::atomic<bool> stop{false};
  std::atomic<int> returns{0};
  // Drives 64 raw sockets by polling. Each sends its head of more than 1000 bytes one byte at a
  // time and reconnects whenever the server answers or closes, and returns counts those
  // reconnects.
  std::thread slowClients([&] {
    std::vector<int> sockets(64, -1);
    std::vector<std::chrono::steady_clock::time_point> nextByte(64);
    const std::string request = "GET /slow HTTP/1.1\r\nX-Slow: " + std::string(1000, 's');
    std::vector<std::size_t> sent(64, 0);
    while (!stop) {
      const auto now = std::chrono::steady_clock::now();
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        char probe[512];
        if (sockets[i] >= 0) {
          // MSG_DONTWAIT keeps the probe from blocking. EAGAIN means the socket is still open with
          // nothing to read, while data, 0 for a close, or any other error all count as being
          // turned away.
          const ssize_t n = ::recv(sockets[i], probe, sizeof probe, MSG_DONTWAIT);
          if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {  // answered or closed: come back
            ::close(sockets[i]);
            sockets[i] = -1;
            ++returns;
          }
        }
        if (sockets[i] < 0) {
          sockets[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          // A connect the full listen queue keeps waiting gives up soon, so the test ends soon.
          const timeval patience{0, 200000};
          ::setsockopt(sockets[i], SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
          sockaddr_in address{};
          address.sin_family = AF_INET;
          address.sin_port = htons(port());
          address.sin_addr.s_addr = htonl(kLoopback);
          // A refused or timed-out connect leaves the entry empty, and it is retried on the next
          // pass about 20 ms later.
          if (::connect(sockets[i], reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(sockets[i]);
            sockets[i] = -1;
            continue;
          }
          // A fresh connection restarts its request at the first byte and sends that byte on this
          // same pass.
          sent[i] = 0;
          nextByte[i] = now;
        }
        if (now >= nextByte[i] && sent[i] < request.size()) {  // a byte a second
          ::send(sockets[i], request.data() + sent[i], 1, MSG_NOSIGNAL);
          ++sent[i];
          // With one byte per second per socket, no slow head comes anywhere near complete during
          // the test.
          nextByte[i] = now + std::chrono::seconds(1);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const int s : sockets) {
      if (s >= 0) ::close(s);
    }
  });
  // Once 32 have been turned away (so 64 have come) and they are coming back.
  for (int i = 0; i < 3000 && returns < 32; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The wait before this is capped at 3000 × 20 ms, about 60 s. Reaching the cap fails the test
  // here.
  ASSERT_GE(returns.load(), 32);
  // Five whole requests, 200 ms apart, must each be served while the slow clients keep
  // reconnecting.
  for (int i = 0; i < 5; ++i) {
    const std::string served = exchange(port(), "GET /x HTTP/1.1\r\n\r\n");
    EXPECT_EQ(status_line(served), "HTTP/1.1 200 OK") << i;
    EXPECT_EQ(body_of(served), "GET /x []") << i;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Ends the client loop, which closes its sockets before join returns. Only then is the server
  // stopped.
  stop = true;
  slowClients.join();
  server_->stop();
}

// Covers three responses. A streamed one sends only the headers that were set, with no
// Content-Length, then whatever the callback writes. A file one carries the file's size as
// Content-Length. A missing file yields no bytes at all and logs a warning.
TEST_F(HttpServer, StreamingAndFileResponses) {
  const std::string path = ::testing::TempDir() + "ostrel_http_file.bin";
  std::string content(150000, '\0');
  // The content includes NUL bytes, so any truncation at a zero byte or any text-only handling
  // would break the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  // The temporary ofstream is flushed and closed when this statement ends, before any request can
  // make the server read the file.
  std::ofstream(path, std::ios::binary) << content;
  start({}, [&](const Request& r) {
    if (r.path() == "/stream") {
      Response s;
      s.status = 200;
      s.reason = "OK";
      s.headers.push_back({"Content-Type", "text/event-stream"});
      s.stream = [](ostrel::net::ByteStream& out) {
        std::string error;
        out.send_all("one\n", error);
        out.send_all("two\n", error);
      };
      return s;
    }
    if (r.path() == "/file") return Response::file(200, "OK", "application/octet-stream", path);
    return Response::file(200, "OK", "application/octet-stream", path + ".missing");
  });
  EXPECT_EQ(exchange(port(), "GET /stream HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\none\ntwo\n");
  const std::string file = exchange(port(), "GET /file HTTP/1.1\r\n\r\n");
  EXPECT_NE(file.find("Content-Length: 150000\r\n"), std::string::npos);
  EXPECT_TRUE(body_of(file) == content);
  // A file that cannot be opened produces an empty reply rather than an error status.
  EXPECT_EQ(exchange(port(), "GET /gone HTTP/1.1\r\n\r\n"), "");
  server_->stop();
  EXPECT_TRUE(log_.contains("[http:warn] response could not be sent"));
  std::remove(path.c_str());
}

// Checks the options start() refuses: a 15-byte header limit, zero connections, zero backlog and a
// null handler. Each one makes start fail and leaves the server not running.
TEST(HttpServerOptions, RefusedAndAccepted) {
  LogCapture log;
  ServerOptions options;
  options.max_header_bytes = 15;
  Server refused(options, echo);
  EXPECT_FALSE(refused.start());
  EXPECT_FALSE(refused.running());
  EXPECT_TRUE(log.contains("[http:error] refusing invalid server options"));

  ServerOptions no_conn;
  no_conn.max_connections = 0;
  EXPECT_FALSE(Server(no_conn, echo).start());
  ServerOptions no_backlog;
  no_backlog.backlog = 0;
  EXPECT_FALSE(Server(no_backlog, echo).start());
  EXPECT_FALSE(Server({}, nullptr).start());

  // 16 passes where 15 was refused, yet even the shortest request exceeds it, so every reply is
  // 431.
  options.max_header_bytes = 16;
  Server server(options, echo);
  ASSERT_TRUE(server.start());
  EXPECT_TRUE(server.start());  // already running
  const std::uint16_t port = server.port();
  EXPECT_NE(port, 0);
  // The shortest request line needs 18 bytes, so this server can only refuse.
  EXPECT_EQ(status_line(exchange(port, "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 431 Request Header Fields Too Large");

  // A second server on the same port fails to bind.
  ServerOptions same;
  // The first server still holds this port, so binding it must fail, and the log names the port.
  same.port = port;
  EXPECT_FALSE(Server(same, echo).start());
  EXPECT_TRUE(log.contains("[http:error] could not bind loopback listener on port " + std::to_string(port)));

  server.stop();
  // After stop the port reads 0. The restarted server may bind a different port, so the exchange
  // asks server.port() again.
  EXPECT_EQ(server.port(), 0);
  EXPECT_FALSE(server.running());
  server.stop();  // nothing when stopped
  ASSERT_TRUE(server.start());  // a stopped server starts again
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(status_line(exchange(server.port(), "GET / HTTP/1.0\r\n\r\n")),
            "HTTP/1.1 431 Request Header Fields Too Large");
}

TEST(HttpRequest, PathQueryAndHeaders) {
  // path and query split at the first '?', so a later '?' stays in the query. header() matches
  // names ignoring case and returns the first of several, and an absent name gives a false result.
  Request r;
  r.target = "/a/b?x=1?y";
  r.headers = {{"Host", "h"}, {"X-Tag", "first"}, {"x-tag", "second"}};
  EXPECT_EQ(r.path(), "/a/b");
  EXPECT_EQ(r.query(), "x=1?y");
  EXPECT_EQ(r.header("X-TAG"), "first");
  EXPECT_FALSE(r.header("Missing"));
  r.target = "/plain";
  EXPECT_EQ(r.path(), "/plain");
  EXPECT_EQ(r.query(), "");
}

TEST(HttpForm, Decoding) {
  std::vector<ostrel::http::FormField> fields;
  std::string error;
  // The empty pair from "&&" is skipped, '+' becomes a space, %2F becomes '/', and a bare name
  // gets an empty value. Escapes decode in names too, in either hex case: %41%6a gives "Aj".
  ASSERT_TRUE(ostrel::http::parse_form_urlencoded("a=1&&b=x+y%2Fz&flag&%41%6a=", fields, error));
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].name, "a");
  EXPECT_EQ(fields[0].value, "1");
  EXPECT_EQ(fields[1].value, "x y/z");
  EXPECT_EQ(fields[2].name, "flag");
  EXPECT_EQ(fields[2].value, "");
  EXPECT_EQ(fields[3].name, "Aj");

  fields.clear();
  // A truncated escape, non-hex digits and a lone '%' all fail with the same message, and the pair
  // parsed before the bad one stays in fields.
  for (const char* bad : {"ok=1&bad=%4", "ok=1&bad=%zz", "ok=1&%"}) {
    fields.clear();
    EXPECT_FALSE(ostrel::http::parse_form_urlencoded(bad, fields, error)) << bad;
    EXPECT_EQ(error, "invalid percent-encoding in form data");
    ASSERT_EQ(fields.size(), 1u) << bad;  // pairs before the bad one stay
  }
}

TEST(Ipv4, ParseTable) {
  // Leading zeros are read as decimal ("010" gives 10). Four digits in one part, a trailing space,
  // an empty part, a sign or a value over 255 are rejected.
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expect;
  } cases[] = {
      {"127.0.0.1", 0x7F000001u}, {"010.0.0.1", 0x0A000001u}, {"255.255.255.255", 0xFFFFFFFFu},
      {"0.0.0.0", 0u},            {"1.2.3", std::nullopt},   {"1.2.3.4.5", std::nullopt},
      {"1.2.3.256", std::nullopt}, {"1.2.3.0001", std::nullopt}, {"1..2.3", std::nullopt},
      {"1.2.3.4 ", std::nullopt}, {"", std::nullopt},        {"a.b.c.d", std::nullopt},
      {"-1.2.3.4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ostrel::net::parse_ipv4(c.text), c.expect) << c.text;
  EXPECT_EQ(ostrel::net::format_ipv4(0xC0A80A01u), "192.168.10.1");
}

TEST(Ipv4, EndpointsAndPrivateRanges) {
  auto e = ostrel::net::resolve_endpoint("127.0.0.1:8080");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->address, 0x7F000001u);
  EXPECT_EQ(e->port, 8080);
  // An endpoint needs both parts. A port of 0 or above 65535, an empty address or port, non-digits
  // in the port, or no port at all are rejected.
  for (const char* bad : {"127.0.0.1:0", "127.0.0.1:65536", ":80", "127.0.0.1:", "127.0.0.1:8x", "127.0.0.1"}) {
    EXPECT_FALSE(ostrel::net::resolve_endpoint(bad)) << bad;
  }
  struct Case {
    const char* address;
    bool is_private;
  } cases[] = {
      {"10.1.2.3", true},     {"100.64.0.1", true},    {"100.128.0.1", false}, {"127.0.0.1", true},
      {"169.254.1.1", true},  {"172.16.0.1", true},    {"172.31.255.255", true}, {"172.32.0.1", false},
      {"192.168.1.1", true},  {"192.169.0.1", false},  {"8.8.8.8", false},
  };
  for (const auto& c : cases) {
    // Dereferencing the parse result relies on every address in the table being valid.
    EXPECT_EQ(ostrel::net::private_ipv4(*ostrel::net::parse_ipv4(c.address)), c.is_private) << c.address;
  }
}

TEST(TcpStream, DescribeAndRefusedConnect) {
  // describe returns fixed text for timeouts and failures, but passes the given text through for a
  // closed stream.
  EXPECT_EQ(ostrel::net::describe(ostrel::net::ReadOutcome::timed_out, "gone"), "timed out");
  EXPECT_EQ(ostrel::net::describe(ostrel::net::ReadOutcome::closed, "gone"), "gone");
  EXPECT_EQ(ostrel::net::describe(ostrel::net::ReadOutcome::failed, "gone"), "receive failed");
  // A bound socket that does not listen holds the port, so connecting is refused.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(kLoopback);
  // Port 0 in addr lets bind choose a free port, which getsockname then reads back.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  std::string error;
  EXPECT_FALSE(TcpStream::connect({kLoopback, port}, error));
  // The error names the target in dotted form with its port.
  EXPECT_EQ(error, "cannot connect to 127.0.0.1:" + std::to_string(port));
  ::close(holder);
}

}  // namespace
