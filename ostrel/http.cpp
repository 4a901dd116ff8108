/*
 * Serves HTTP/1.0 and 1.1 over IPv4, one request per connection: start binds a listener and a wake
 * pipe and runs accept_loop, which accepts connections and reads every request itself by polling,
 * parsing the head with parse_head until whole reports the body complete. A complete request takes
 * a counted serving slot and a detached thread running serve_connection, which calls the handler
 * and writes a body, a file or a stream head through detail::send_response, then closes the
 * socket. The Server and its threads share one ServerState: running, listener and port are
 * atomics, while serving and clients change only under its mutex, whose condition variable lets
 * stop wait for served sockets to close. stop must end the accept thread before closing the
 * listener, and only then shuts down the clients still being served.
 */
#include "ostrel/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "ostrel/log.h"
#include "ostrel/text.h"

namespace ostrel::http {
namespace {

constexpr std::string_view kTextType = "text/plain; charset=utf-8";

// Folds only ASCII A..Z, as header names need; other bytes compare as they are, so no locale
// affects the result.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const char* scope_name(Scope scope) { return scope == Scope::local_network ? "local-network" : "loopback"; }

struct Failure {
  int status;
  const char* reason;
  const char* message;
};

constexpr Failure kEnded{400, "Bad Request", "request ended before it was complete"};
constexpr Failure kBadLine{400, "Bad Request", "malformed request line"};
constexpr Failure kBadHeader{400, "Bad Request", "malformed request header"};
constexpr Failure kBadHeaders{400, "Bad Request", "malformed request headers"};
constexpr Failure kBadLength{400, "Bad Request", "invalid Content-Length"};
constexpr Failure kTimeout{408, "Request Timeout", "request timed out"};
constexpr Failure kTooLarge{413, "Content Too Large", "request body is too large"};
constexpr Failure kHeadersTooLarge{431, "Request Header Fields Too Large", "request headers are too large"};
constexpr Failure kChunked{501, "Not Implemented", "Transfer-Encoding is not supported"};
constexpr Failure kVersion{505, "HTTP Version Not Supported", "only HTTP/1.0 and HTTP/1.1 are supported"};

Response failure_response(const Failure& f) { return Response::text(f.status, f.reason, std::string(f.message) + "\n"); }

using Clock = std::chrono::steady_clock;

constexpr Failure kBusy{503, "Service Unavailable", "server is busy"};
constexpr Failure kTwoHosts{400, "Bad Request", "more than one Host header"};

// Accepts only a nonempty run of decimal digits, so signs, blanks and "0x" are refused. The check
// refuses values above UINT64_MAX: with n = 1844674407370955161 and digit 6, (UINT64_MAX - 6) / 10
// is 1844674407370955160, below n, so the text is refused instead of wrapping.
std::optional<std::uint64_t> parse_length(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// A request as its bytes arrive: the buffer, and once the header block is whole, the
// parsed request and the body length it announced.
struct Incoming {
  std::string buffer;
  std::size_t header_end = std::string::npos;  // position of the "\r\n\r\n"
  // Zero when no Content-Length came; set only once the head has parsed.
  std::uint64_t body_length = 0;
  Request request;
};

// Parses the header block once it is whole; nothing while more bytes are needed.
std::optional<Failure> parse_head(Incoming& in, const ServerOptions& options) {
  in.header_end = in.buffer.find("\r\n\r\n");
  if (in.header_end == std::string::npos) {
    // While the terminator is missing the whole buffer is head, so exceeding the limit is final;
    // once found, the four terminator bytes count too, so with a limit of 16 a 13-byte head is
    // refused (17).
    if (in.buffer.size() > options.max_header_bytes) return kHeadersTooLarge;
    return std::nullopt;
  }
  if (in.header_end + 4 > options.max_header_bytes) return kHeadersTooLarge;
  const std::string_view block(in.buffer.data(), in.header_end + 4);
  const std::size_t header_end = in.header_end;
  Request& request = in.request;

  const std::size_t line_end = block.find("\r\n");
  const std::string_view line = block.substr(0, line_end);
  // For "GET /a?b HTTP/1.1" sp1 is 3 and sp2 is 8, giving method "GET", target "/a?b" and version
  // "HTTP/1.1"; a leading or doubled space fails here, and a third space leaves text in the
  // version, which then fails its check.
  const std::size_t sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || sp1 == 0) return kBadLine;
  const std::size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return kBadLine;
  const std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return kVersion;
  request.method = std::string(line.substr(0, sp1));
  request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));

  // With no header lines line_end equals header_end, pos starts at header_end + 2 and the loop
  // does not run. Names and values are trimmed, and repeated headers are all kept in arrival
  // order.
  std::size_t pos = line_end + 2;
  while (pos < header_end + 2) {  // header_end + 2 is where the blank line starts
    const std::size_t end = block.find("\r\n", pos);
    if (end == std::string_view::npos || end > header_end) return kBadHeaders;
    const std::string_view header_line = block.substr(pos, end - pos);
    const std::size_t colon = header_line.find(':');
    if (header_line.empty() || colon == std::string_view::npos) return kBadHeader;
    request.headers.push_back({std::string(text::trim(header_line.substr(0, colon))),
                               std::string(text::trim(header_line.substr(colon + 1)))});
    pos = end + 2;
  }

  std::optional<std::uint64_t> length;
  bool host = false;
  for (const Header& h : request.headers) {
    // Repeated Content-Length headers pass only when they agree, so one body cannot be framed two
    // ways; an empty Transfer-Encoding is ignored and any other value refused, since only
    // length-framed bodies are read.
    if (iequals(h.name, "Content-Length")) {
      const auto value = parse_length(h.value);
      if (!value || (length && *length != *value)) return kBadLength;
      length = value;
    } else if (iequals(h.name, "Transfer-Encoding") && !h.value.empty()) {
      return kChunked;
    } else if (iequals(h.name, "Host")) {
      // Which one a handler would read is a guess; a proxy may have read the other.
      if (host) return kTwoHosts;
      host = true;
    }
  }
  // No Content-Length means no body. The limit is checked before any body byte is awaited, so an
  // oversized body is refused as soon as the head is whole.
  in.body_length = length.value_or(0);
  if (in.body_length > options.max_body_bytes) return kTooLarge;
  return std::nullopt;
}

bool whole(const Incoming& in) {
  // Bytes beyond body_length count as enough too; they are discarded when the request is taken,
  // since a connection carries one request.
  return in.header_end != std::string::npos && in.buffer.size() - (in.header_end + 4) >= in.body_length;
}

// Checked on handler headers: a CR or LF inside a name or value would end the header line early
// and let the rest be read as further headers or body.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A short refusal sent without waiting: the reader never blocks on one client.
void refuse_now(int socket, const Failure& f) {
  // MSG_DONTWAIT keeps the send from blocking and MSG_NOSIGNAL keeps a closed peer from raising
  // SIGPIPE; the result is ignored because the connection is closed next either way.
  const std::string body = std::string(f.message) + "\n";
  const std::string raw = "HTTP/1.1 " + std::to_string(f.status) + " " + f.reason + "\r\nContent-Type: " +
                          std::string(kTextType) + "\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
  [[maybe_unused]] const ssize_t sent = ::send(socket, raw.data(), raw.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Closes after taking what the client already sent, so the close is a plain end and
// not a reset that could destroy the refusal before the client reads it.
void close_read(int socket) {
  char drain[4096];
  // At most 16 nonblocking reads of 4096 bytes, 64 KiB in all, so a client still sending cannot
  // hold the reader; the first read returning no data ends the loop.
  for (int i = 0; i < 16 && ::recv(socket, drain, sizeof drain, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(socket);
}

// Answers one whole request on its own thread, in one of the serving slots.
void serve_connection(std::shared_ptr<detail::ServerState> state, int socket, Request request) {
  // The handler runs outside the mutex, so several serving threads call it at once.
  Response response = state->handler(request);
  for (const Header& h : response.headers) {
    // One bad header replaces the whole response with a 500, dropping any body, file or stream.
    if (has_line_break(h.name) || has_line_break(h.value)) {
      ostrel::error("http", "response header holds a line break: {}", h.name);
      response = Response::text(500, "Internal Server Error", "invalid response header\n");
      break;
    }
  }
  if (!detail::send_response(socket, response)) {
    ostrel::warn("http", "response could not be sent");
  } else if (response.stream) {
    net::TcpStream stream = net::TcpStream::borrow(socket);
    response.stream(stream);
  }
  // Erasing and closing under the mutex keeps stop, which shuts down clients under the same lock,
  // from touching this descriptor number after it is closed; notify_all wakes stop waiting for
  // clients to empty.
  std::lock_guard lock(state->mutex);
  --state->serving;
  state->clients.erase(socket);
  ::close(socket);
  state->cv.notify_all();
}

// One connection still sending its request, owned by the reader.
struct Reading {
  int socket;
  Clock::time_point deadline;  // the whole request's: trickled bytes cannot stretch it
  Incoming in;
};

// The accept thread reads every request itself, polling all connections at once, and
// hands a whole request to a thread of its own. A connection costs a descriptor and its
// buffer while it sends, never a serving slot. When every reading place is taken the
// longest-waiting one makes room, so connections that send slowly, however many, cannot
// keep out a client that sends its request at once: it is read in the next turn, before
// enough later arrivals could push it out.
void accept_loop(std::shared_ptr<detail::ServerState> state) {
  const ServerOptions& options = state->options;
  // A max_waiting of 0 counts as 1, so one connection can always be read.
  const std::size_t places = static_cast<std::size_t>(std::max<std::uint64_t>(options.max_waiting, 1));
  std::vector<Reading> reading;  // in arrival order: the front has waited longest
  Clock::time_point accept_again{};  // after the process ran out of descriptors
  // Erases by index, so any walk over reading that drops entries must go backwards; the answer, if
  // given, is sent before the drain and close.
  const auto drop = [&](std::size_t i, const Failure* answer) {
    if (answer != nullptr) refuse_now(reading[i].socket, *answer);
    close_read(reading[i].socket);
    reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
  };
  std::vector<pollfd> fds;
  while (state->running.load()) {
    const int listener = state->listener.load();
    if (listener < 0) break;
    Clock::time_point now = Clock::now();
    Clock::time_point wake = now + std::chrono::seconds(1);
    fds.clear();
    // fds holds the wake pipe at 0, the listener at 1 and reading[i] at i + 2; poll ignores a
    // negative descriptor, so the listener is left out during an accept pause.
    fds.push_back({state->wake_read, POLLIN, 0});
    const bool accepting = now >= accept_again;
    fds.push_back({accepting ? listener : -1, POLLIN, 0});
    for (const Reading& r : reading) {
      fds.push_back({r.socket, POLLIN, 0});
      // Waking at the earliest deadline lets a silent connection time out on time with no traffic
      // at all.
      wake = std::min(wake, r.deadline);
    }
    if (!accepting) wake = std::min(wake, accept_again);
    // Rounded up, so poll does not return a fraction of a millisecond early and spin: 2.3 ms left
    // waits 3 ms. A passed deadline gives 0, an immediate poll.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<std::int64_t>(wait, 0)));
    // The 10 ms pause keeps a lasting poll error from spinning; EINTR falls through with ready
    // below 0, so this turn only checks deadlines.
    if (ready < 0 && errno != EINTR) {
      ostrel::warn("http", "poll failed (socket error {})", errno);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (!state->running.load()) break;
    now = Clock::now();

    // Reads first, so a request already here is taken before any arrival can push it out.
    for (std::size_t i = reading.size(); i-- > 0;) {
      Reading& r = reading[i];
      // The deadline is checked before readiness, so bytes arriving after it do not save the
      // connection.
      if (now >= r.deadline) {
        drop(i, &kTimeout);
        continue;
      }
      if (ready <= 0 || fds[i + 2].revents == 0) continue;
      char piece[2048];
      const ssize_t n = ::recv(r.socket, piece, sizeof piece, MSG_DONTWAIT);
      // A spurious wakeup leaves the connection waiting; 0 is the client closing and any other
      // error a broken connection, both answered with kEnded.
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        drop(i, &kEnded);
        continue;
      }
      const bool had_head = r.in.header_end != std::string::npos;
      r.in.buffer.append(piece, static_cast<std::size_t>(n));
      // Once the head is parsed, later pieces only add body bytes, so parse_head does not run
      // again.
      if (!had_head) {
        if (const std::optional<Failure> failure = parse_head(r.in, options)) {
          drop(i, &*failure);
          continue;
        }
      }
      if (!whole(r.in)) continue;
      Request request = std::move(r.in.request);
      request.body = r.in.buffer.substr(r.in.header_end + 4, static_cast<std::size_t>(r.in.body_length));
      const int socket = r.socket;
      reading.erase(reading.begin() + static_cast<std::ptrdiff_t>(i));
      bool granted = false;
      {
        std::lock_guard lock(state->mutex);
        // Taking the slot and entering clients under the mutex stop also uses means a stopping
        // server either finds this socket in clients or the request is refused; serving never
        // exceeds max_connections.
        granted = state->running.load() && state->serving < options.max_connections;
        if (granted) {
          ++state->serving;
          state->clients.insert(socket);
        }
      }
      if (granted) {
        // The slot was counted above; a failed start gives it back.
        try {
          // The thread holds its own shared_ptr, so the state outlives the Server while a detached
          // thread still runs.
          std::thread(serve_connection, state, socket, std::move(request)).detach();
        } catch (const std::system_error&) {
          std::lock_guard lock(state->mutex);
          --state->serving;
          state->clients.erase(socket);
          refuse_now(socket, kBusy);
          close_read(socket);
          state->cv.notify_all();
        }
      } else {
        refuse_now(socket, kBusy);
        close_read(socket);
      }
    }

    // One arrival per turn: a connection read above gets a turn between any two.
    if (accepting && ready > 0 && (fds[1].revents & POLLIN) != 0) {
      // accept4 gives a blocking socket, which is why every read above passes MSG_DONTWAIT.
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        // These errors mean no descriptor or memory is free while the listener stays ready, so it
        // leaves poll for 100 ms instead of failing in a busy loop. Other errors are logged only
        // while running.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          ostrel::warn("http", "accept failed (socket error {}); accepting again in 100 ms", errno);
          accept_again = now + std::chrono::milliseconds(100);
        } else if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED && state->running.load()) {
          ostrel::warn("http", "accept failed (socket error {})", errno);
        }
      } else {
        net::set_timeouts(client, options.io_timeout_ms);
        // With all places taken the front, longest-waiting connection is refused with 503: with
        // max_waiting 2 and A and B reading, the arrival C drops A.
        if (reading.size() >= places) drop(0, &kBusy);
        // The deadline runs from acceptance and covers the whole request.
        reading.push_back({client, now + std::chrono::milliseconds(options.io_timeout_ms), {}});
      }
    }
    // The pipe is nonblocking, so draining stops once it is empty; the loop then rechecks running.
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      char drain[64];
      while (::read(state->wake_read, drain, sizeof drain) > 0) {
      }
    }
  }
  // Connections still sending their request are closed without a reply when the loop ends.
  for (const Reading& r : reading) ::close(r.socket);
}

// complete is false only for a stream response, whose head holds just the status line and the
// handler's headers; other heads put type, length, no-store and Connection: close before the
// handler's.
std::string head_block(const Response& r, bool complete, std::uint64_t length) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
  if (complete) {
    out += "Content-Type: " + r.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(length) + "\r\n";
    out += "Cache-Control: no-store\r\nConnection: close\r\n";
  }
  for (const Header& h : r.headers) out += h.name + ": " + h.value + "\r\n";
  out += "\r\n";
  return out;
}

// Closes a descriptor when the file send ends, however it ends.
struct FileFd {
  int fd;
  ~FileFd() {
    if (fd >= 0) ::close(fd);
  }
};

bool send_file(int socket, const Response& r) {
  FileFd file{::open(r.file_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return false;
  struct stat st {};
  // The size comes from fstat on the open descriptor, so it describes the file actually read; it
  // becomes the Content-Length.
  if (::fstat(file.fd, &st) != 0 || st.st_size < 0) return false;
  if (::lseek(file.fd, 0, SEEK_SET) != 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!net::send_bytes(socket, head_block(r, true, size))) return false;
  std::string piece(65536, '\0');
  std::uint64_t sent = 0;
  // Exactly size bytes are sent: a file that grew sends only its first size bytes, and a
  // 100000-byte file goes out as 65536 then 34464. A failure after the head leaves the client a
  // short body.
  while (sent < size) {
    const ssize_t n = ::read(file.fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a read error or a file that shrank under us
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), size - sent));
    if (!net::send_bytes(socket, std::string_view(piece.data(), take))) return false;
    sent += take;
  }
  return true;
}

// Turns '+' into a space and %XX into one byte; a '%' without two following characters, or with
// two that text::from_hex rejects, fails the whole text. "a%20b+c" gives "a b c".
std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return std::nullopt;
      auto bytes = text::from_hex(in.substr(i + 1, 2));
      if (!bytes) return std::nullopt;
      out.push_back(static_cast<char>((*bytes)[0]));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string_view Request::path() const {
  // The target up to its first '?', or all of it; nothing is decoded.
  const std::size_t q = target.find('?');
  return std::string_view(target).substr(0, q);
}

std::string_view Request::query() const {
  const std::size_t q = target.find('?');
  // Empty both without a '?' and with a '?' at the end.
  if (q == std::string::npos) return {};
  return std::string_view(target).substr(q + 1);
}

// The first header of that name, case-insensitively; later repeats are not seen.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Response Response::text(int status, std::string reason, std::string body) {
  return binary(status, std::move(reason), std::string(kTextType), std::move(body));
}

Response Response::json(int status, std::string reason, std::string body) {
  return binary(status, std::move(reason), "application/json", std::move(body));
}

Response Response::binary(int status, std::string reason, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.reason = std::move(reason);
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}

Response Response::file(int status, std::string reason, std::string content_type, std::string path) {
  // A file response has an empty body; send_response prefers a stream, then a file, then the body.
  Response r = binary(status, std::move(reason), std::move(content_type), {});
  r.file_path = std::move(path);
  return r;
}

// Empty pieces are skipped, so "", "&&" and a trailing '&' add nothing; a piece without '=' is a
// name with an empty value, and only the first '=' splits, so "a=b=c" gives a and "b=c". On a bad
// escape, fields already pushed stay.
bool parse_form_urlencoded(std::string_view text, std::vector<FormField>& fields, std::string& error) {
  std::size_t pos = 0;
  // pos may equal the size so the last piece is handled; pos then passes the size and ends the
  // loop.
  while (pos <= text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) amp = text.size();
    const std::string_view piece = text.substr(pos, amp - pos);
    pos = amp + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    auto name = percent_decode(piece.substr(0, eq));
    auto value = eq == std::string_view::npos ? std::optional<std::string>("") : percent_decode(piece.substr(eq + 1));
    if (!name || !value) {
      error = "invalid percent-encoding in form data";
      return false;
    }
    fields.push_back({std::move(*name), std::move(*value)});
  }
  return true;
}

namespace detail {

bool send_response(int socket, const Response& r) {
  // A stream sends only its head here; serve_connection runs the stream afterwards.
  if (r.stream) return net::send_bytes(socket, head_block(r, false, 0));
  if (!r.file_path.empty()) return send_file(socket, r);
  return net::send_bytes(socket, head_block(r, true, r.body.size())) && net::send_bytes(socket, r.body);
}

}  // namespace detail

// state_ is shared with the accept and serving threads, which hold copies of the pointer.
Server::Server(ServerOptions options, Handler handler) : state_(std::make_shared<detail::ServerState>()) {
  state_->options = options;
  state_->handler = std::move(handler);
}

Server::~Server() { stop(); }

bool Server::start() {
  detail::ServerState& s = *state_;
  if (s.running.load()) return true;
  const ServerOptions& o = s.options;
  // Options are checked before any socket exists, so a refusal leaves nothing to close.
  if (!s.handler || o.max_header_bytes < 16 || o.max_connections == 0 || o.backlog <= 0) {
    ostrel::error("http", "refusing invalid server options");
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ostrel::error("http", "could not create listener (socket error {})", errno);
    return false;
  }
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(o.port);
  // local_network binds every IPv4 interface, otherwise only 127.0.0.1.
  addr.sin_addr.s_addr = htonl(o.scope == Scope::local_network ? INADDR_ANY : INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, o.backlog) != 0) {
    const int err = errno;
    ostrel::error("http", "could not bind {} listener on port {} (socket error {})", scope_name(o.scope), o.port, err);
    ::close(fd);
    return false;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  // Reads back the port actually bound, so a requested port of 0 reports the one the system chose.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
    const int err = errno;
    ostrel::error("http", "could not read bound listener address (socket error {})", err);
    ::close(fd);
    return false;
  }
  int wake[2];
  // Both ends nonblocking: stop's write and the reader's drain never block.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    ostrel::error("http", "could not create listener (socket error {})", err);
    ::close(fd);
    return false;
  }
  s.wake_read = wake[0];
  s.wake_write = wake[1];
  s.listener.store(fd);
  s.port.store(ntohs(bound.sin_port));
  // running is set before the thread starts, so accept_loop does not see it false and return at
  // once.
  s.running.store(true);
  s.accept_thread = std::thread(accept_loop, state_);
  ostrel::info("http", "{} server listening on {}{}", scope_name(o.scope),
               o.scope == Scope::local_network ? "all IPv4 interfaces:" : "http://127.0.0.1:", s.port.load());
  return true;
}

void Server::stop() {
  detail::ServerState& s = *state_;
  // exchange lets only one call stop the server, so the destructor after an explicit stop does
  // nothing.
  if (!s.running.exchange(false)) return;
  const int listener = s.listener.exchange(-1);
  // The pipe wakes the reader's poll; the listener is closed only after the accept
  // thread has ended so its number cannot be reused under that thread.
  if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
  // The pipe byte ends the reader's poll at once rather than after up to a second.
  [[maybe_unused]] const ssize_t woken = ::write(s.wake_write, "x", 1);
  if (s.accept_thread.joinable()) s.accept_thread.join();
  if (listener >= 0) ::close(listener);
  ::close(s.wake_read);
  ::close(s.wake_write);
  s.wake_read = s.wake_write = -1;
  std::unique_lock lock(s.mutex);
  // Served sockets are shut down, not closed, so a handler blocked on them fails and
  // serve_connection still closes its own descriptor; the wait ends when each has left clients.
  for (const int client : s.clients) ::shutdown(client, SHUT_RDWR);
  s.cv.wait(lock, [&] { return s.clients.empty(); });
  s.port.store(0);
}

std::uint16_t Server::port() const { return state_->port.load(); }

bool Server::running() const { return state_->running.load(); }

}  // namespace ostrel::http
