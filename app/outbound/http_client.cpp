#include "outbound/http_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <curl/curl.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/text.h"

namespace vorn::outbound {
namespace {

std::once_flag curl_ready;
std::mutex ca_mu;
std::string ca_file;  // empty: the system store

std::string current_ca_file() {
  std::lock_guard lock(ca_mu);
  return ca_file;
}

// libcurl 7.88 makes the socket pairs of its internal event loop (one per handle, kept with
// it) and of its threaded resolver without close-on-exec, and offers no hook for them. Every
// socket this program opens is close-on-exec from the start, so any socket still without
// the flag is one of libcurl's: mark them all.
void mark_sockets_close_on_exec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (fd <= STDERR_FILENO || fd == own) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    struct stat st {};
    if (flags < 0 || (flags & FD_CLOEXEC) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

// The transfer's own socket is made close-on-exec; children must not inherit it.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* addr) {
  mark_sockets_close_on_exec();
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// The reply body is of no interest: the first byte of it ends the transfer, so a target
// that streams a long answer does not hold the request until the time-out.
struct BodyStop {
  bool reached = false;
};
size_t stop_at_body(char*, size_t, size_t, void* user) {
  static_cast<BodyStop*>(user)->reached = true;
  return 0;
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
template <class T>
using CurlPtr = std::unique_ptr<T, CurlDeleter>;

// Parses without guessing a scheme: "not a url" must fail, not become http://not a url.
Result<CurlPtr<CURLU>> parse_url(const std::string& url) {
  CurlPtr<CURLU> u(curl_url());
  if (!u) return Error("out of memory");
  if (CURLUcode uc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    return Error(fmt::format("invalid URL: {}", curl_url_strerror(uc)));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return Error("invalid URL: no scheme");
  std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https") return Error(fmt::format("unsupported URL scheme `{}`", s));
  return u;
}

Result<int> perform_post(CURL* c, const std::string& url, const std::string& content_type, const std::string& body,
                         const HttpClientConfig& cfg) {
  auto parsed = parse_url(url);
  if (!parsed) return std::move(parsed).error();
  curl_easy_reset(c);
  CurlPtr<curl_slist> headers(curl_slist_append(nullptr, ("Content-Type: " + content_type).c_str()));
  // No "Expect: 100-continue" pause before larger bodies.
  headers.reset(curl_slist_append(headers.release(), "Expect:"));

  std::array<char, CURL_ERROR_SIZE> errbuf{};
  BodyStop body_stop;
  const std::string ca = current_ca_file();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(c, CURLOPT_CURLU, parsed->get());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // an empty proxy also disables the environment's
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(cfg.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(cfg.total_timeout.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!ca.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_cloexec_socket);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, stop_at_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body_stop);

  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && body_stop.reached && status > 0)) {
    return static_cast<int>(status);
  }
  return Error(mask_url_in(errbuf[0] ? std::string_view(errbuf.data()) : curl_easy_strerror(rc), url));
}

// Hands a slot back when the request ends, however it ends.
struct SlotReturn {
  Receiver<Unit>* slots;
  ~SlotReturn() { slots->try_recv(); }
};

}  // namespace

// Handles are kept and reused (at most one per request in flight): each carries libcurl's
// event loop and connection cache, made once rather than per request.
struct HttpClient::Handles {
  std::mutex mu;
  std::vector<CURL*> idle;

  CurlPtr<CURL> take() {
    std::lock_guard lock(mu);
    if (idle.empty()) return CurlPtr<CURL>(curl_easy_init());
    CurlPtr<CURL> h(idle.back());
    idle.pop_back();
    return h;
  }
  void give(CurlPtr<CURL> h) {
    std::lock_guard lock(mu);
    idle.push_back(h.release());
  }
  ~Handles() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }
};

void http_global_init() {
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void set_http_ca_file(std::string path) {
  std::lock_guard lock(ca_mu);
  ca_file = std::move(path);
}

HttpClient::HttpClient(HttpClientConfig config) : config_(config), handles_(std::make_unique<Handles>()) {
  http_global_init();
  auto [tx, rx] = bounded_channel<Unit>(config_.max_in_flight);
  slots_ = std::move(tx);
  returned_slots_ = std::move(rx);
}

HttpClient::~HttpClient() = default;

rt::Task<Result<int>> HttpClient::post(std::string url, std::string content_type, std::string body) {
  co_await slots_.async_send(Unit{});
  SlotReturn back{&returned_slots_};
  auto work = [url = std::move(url), content_type = std::move(content_type), body = std::move(body), cfg = config_,
               handles = handles_.get()]() -> Result<int> {
    auto h = handles->take();
    if (!h) return Error("cannot create an HTTP request");
    auto done = perform_post(h.get(), url, content_type, body, cfg);
    handles->give(std::move(h));
    return done;
  };
  auto request = rt::run_blocking(std::move(work));
  co_return co_await std::move(request);
}

std::string status_text(int status) {
  static constexpr std::pair<int, const char*> kPhrases[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non-Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"},
      {300, "Multiple Choices"}, {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"},
      {304, "Not Modified"}, {305, "Use Proxy"}, {307, "Temporary Redirect"}, {308, "Permanent Redirect"},
      {400, "Bad Request"}, {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"}, {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"},
      {411, "Length Required"}, {412, "Precondition Failed"}, {413, "Payload Too Large"},
      {414, "URI Too Long"}, {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"}, {418, "I'm a teapot"}, {421, "Misdirected Request"},
      {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return fmt::format("{} {}", status, phrase);
  }
  return std::to_string(status);
}

std::string redact_url(std::string_view url) { return mask_url(url); }

}  // namespace vorn::outbound
