// A small threaded HTTP/1.x server for local control channels: one accept thread
// that also reads every request, one detached thread per whole request, one request
// per connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ostrel/net.h"

namespace ostrel::http {

// Any value other than local_network listens on 127.0.0.1 only.
enum class Scope : int { loopback = 0, local_network = 1 };

struct ServerOptions {
  std::uint16_t port = 0;  // 0 asks the system for a free port
  Scope scope = Scope::loopback;
  std::uint64_t max_header_bytes = 16 * 1024;  // at least 16
  std::uint64_t max_body_bytes = 1024 * 1024;
  // Requests whose handler may run at once (more than 0), and on top of them the
  // connections still sending their request: a slow or idle client waits in the latter
  // and never holds a slot a whole request needs. When every waiting place is taken, the
  // connection that has waited longest is turned away (503) to make room for a new one.
  std::uint64_t max_connections = 8;
  std::uint64_t max_waiting = 32;
  std::int32_t backlog = 8;           // more than 0
  // Receive and send time-out of every client socket, and the time a whole request
  // may take to arrive, however its bytes are spread.
  std::uint32_t io_timeout_ms = 5000;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method;
  std::string target;
  std::vector<Header> headers;  // arrival order, names and values trimmed
  std::string body;

  std::string_view path() const;
  std::string_view query() const;
  // The first header of that name, ignoring ASCII letter case.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string reason;
  std::string content_type;
  std::string body;
  std::string file_path;  // when set, the file's content is the body
  std::vector<Header> headers;
  // When set, only the status line and extra headers go out; the callable writes the rest.
  std::function<void(net::ByteStream&)> stream;

  static Response text(int status, std::string reason, std::string body);
  static Response json(int status, std::string reason, std::string body);
  static Response binary(int status, std::string reason, std::string content_type, std::string body);
  static Response file(int status, std::string reason, std::string content_type, std::string path);
};

struct FormField {
  std::string name;
  std::string value;
};

// Appends decoded pairs; false with a message on a broken percent escape.
bool parse_form_urlencoded(std::string_view text, std::vector<FormField>& fields, std::string& error);

using Handler = std::function<Response(const Request&)>;

namespace detail {

// Shared by the server object, its accept thread and every connection thread,
// so a connection that outlives the server still has valid state.
struct ServerState {
  ServerOptions options;
  Handler handler;
  std::atomic<bool> running{false};
  std::atomic<int> listener{-1};
  std::atomic<std::uint16_t> port{0};
  std::thread accept_thread;
  std::mutex mutex;
  std::condition_variable cv;
  std::set<int> clients;  // connections whose request is whole and is being answered
  std::uint64_t serving = 0;
  int wake_read = -1;  // a pipe that wakes the accept thread's poll on stop
  int wake_write = -1;
};

// The wire form of a response; false when nothing or not all of it could be sent.
bool send_response(int socket, const Response& response);

}  // namespace detail

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // True also when already running. Must not be called from a handler.
  bool start();
  // Ends every connection and waits for their threads. Must not be called from a handler.
  void stop();
  std::uint16_t port() const;
  bool running() const;

 private:
  std::shared_ptr<detail::ServerState> state_;
};

}  // namespace ostrel::http
