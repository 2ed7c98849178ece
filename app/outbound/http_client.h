#pragma once
// Outgoing HTTP for the webhooks and the titler: one POST per call over libcurl, run on the
// blocking pool. The targets are gear on the local network, so proxy settings from the
// environment are ignored; redirects are never followed; https verifies the chain against
// the system store and the host name (TLS 1.2 or later).
//
// Each client lets a fixed number of requests run at once and queues the rest, so targets
// that never answer can hold at most that many blocking-pool threads, each for at most the
// total time-out.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/bounded_queue.h"
#include "core/error.h"
#include "core/runtime.h"

namespace vorn::outbound {

struct HttpClientConfig {
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds total_timeout{5000};
  std::size_t max_in_flight = 4;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One attempt. The reply's status code, or the transport's error text (a URL that does
  // not parse or is not http/https, a refused connection, a failed TLS check, a time-out).
  // The reply body is not read.
  rt::Task<Result<int>> post(std::string url, std::string content_type, std::string body);

  const HttpClientConfig& config() const { return config_; }

 private:
  struct Handles;
  HttpClientConfig config_;
  std::unique_ptr<Handles> handles_;
  // A counting semaphore: a request holds one queued item while it runs.
  Sender<Unit> slots_;
  Receiver<Unit> returned_slots_;
};

// Sets up libcurl for the whole process; call once, early, before other threads start.
void http_global_init();

// Replaces the system CA store for every later request (the test host's private CA).
void set_http_ca_file(std::string path);

// "404 Not Found"; a code without a known phrase is the number alone.
std::string status_text(int status);

// The URL as the log shows it: user-info and query masked ("http://***@host/x?***").
std::string redact_url(std::string_view url);

}  // namespace vorn::outbound
