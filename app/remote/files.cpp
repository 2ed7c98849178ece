/*
 * Answers requests for media files, sending only regular files whose real path the library stores.
 * api_serve_file pins the requested file with a path descriptor, copies the library's paths under
 * its lock, then checks the file against them and builds the answer on the blocking pool. The
 * order matters: file_answer itself checks no permission, so is_library_file must have accepted
 * the file first. The reading descriptor passes to a FileBody, which hands out the chosen span
 * piece by piece.
 */
#include "remote/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

namespace vorn::remote {

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

constexpr MediaType kMediaTypes[] = {
    {"mp4", "video/mp4"},        {"m4v", "video/x-m4v"},      {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"}, {"webm", "video/webm"},      {"avi", "video/x-msvideo"},
    {"ts", "video/mp2t"},        {"mpg", "video/mpeg"},       {"m4a", "audio/mp4"},
    {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},        {"flac", "audio/flac"},
    {"ogg", "audio/ogg"},        {"opus", "audio/opus"},      {"aac", "audio/aac"},
    {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},      {"png", "image/png"},
    {"gif", "image/gif"},        {"webp", "image/webp"},      {"bmp", "image/bmp"},
    {"svg", "image/svg+xml"},    {"json", "application/json"}, {"txt", "text/plain"},
    {"html", "text/html"},
};

// Called between opening a file and checking it against the library. Atomic because it is read on
// a blocking-pool thread and may be set from another.
std::atomic<void (*)(const std::string&)> g_admission_hook{nullptr};

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Inode numbers are unique only within one device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::optional<std::uint64_t> parse_digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps: after 1844674407370955161 a final 5 gives
    // exactly UINT64_MAX and is accepted, while a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// One range-spec: "first-last", "first-" or "-suffix".
struct RangeSpec {
  std::optional<std::uint64_t> first;
  std::optional<std::uint64_t> last;  // or the suffix length when `first` is none
};

// "0-99" gives first 0 and last 99, "500-" only a first, and "-200" only a last, meaning the final
// 200 bytes. A lone "-", a reversed "5-3" and "1-2-3" are all malformed.
std::optional<RangeSpec> parse_spec(std::string_view s) {
  const auto dash = s.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = s.substr(0, dash), b = s.substr(dash + 1);
  RangeSpec spec;
  if (a.empty()) {
    spec.last = parse_digits(b);
    if (!spec.last) return std::nullopt;
    return spec;
  }
  spec.first = parse_digits(a);
  if (!spec.first) return std::nullopt;
  if (!b.empty()) {
    spec.last = parse_digits(b);
    if (!spec.last || *spec.last < *spec.first) return std::nullopt;
  }
  return spec;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The open errors answered with 404; others, such as running out of descriptors, become 500.
bool missing_or_refused(int err) {
  return err == ENOENT || err == EACCES || err == ELOOP || err == ENOTDIR;
}

}  // namespace

FileBody& FileBody::operator=(FileBody&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    next_ = o.next_;
    left_ = o.left_;
    o.fd_ = -1;
  }
  return *this;
}

FileBody::~FileBody() {
  if (fd_ >= 0) ::close(fd_);
}

rt::Task<Result<std::size_t>> FileBody::read(std::span<char> buf) {
  const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf.size()));
  // The job gets copies of the fields and never touches this object, but it writes straight into
  // the caller's buffer, which must stay alive until the read completes.
  const int fd = fd_;
  const auto at = static_cast<off_t>(next_);
  char* dst = buf.data();
  auto got = co_await rt::run_blocking([fd, at, dst, want]() -> Result<std::size_t> {
    std::size_t done = 0;
    // pread may return fewer bytes than asked, so it is repeated at the advanced offset until
    // `want` is reached.
    while (done < want) {
      const ssize_t n = ::pread(fd, dst + done, want - done, at + static_cast<off_t>(done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error::from_errno(errno);
      }
      if (n == 0) return Error("the file ended before its promised length");
      done += static_cast<std::size_t>(n);
    }
    return done;
  });
  // The position moves only on success; after an error the same span is still outstanding.
  if (got) {
    next_ += *got;
    left_ -= *got;
  }
  co_return got;
}

std::string_view media_type_for(std::string_view path) {
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is the name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  const auto dot = name.rfind('.');
  // ".mp4" alone is a hidden file without an extension.
  if (dot == std::string_view::npos || dot == 0) return kOctetStream;
  const std::string_view ext = name.substr(dot + 1);
  for (const auto& m : kMediaTypes)
    if (http::iequals(ext, m.extension)) return m.type;
  return kOctetStream;
}

// A header with another unit or a malformed spec gives the same result as no header at all. A
// well-formed one gives a part with both ends inclusive, or unsatisfiable.
RangeChoice choose_range(std::optional<std::string_view> header, std::uint64_t length) {
  using Kind = RangeChoice::Kind;
  if (!header) return {};
  const auto eq = header->find('=');
  if (eq == std::string_view::npos || !http::iequals(http::trim_ows(header->substr(0, eq)), "bytes")) return {};
  std::vector<RangeSpec> specs;
  std::string_view rest = header->substr(eq + 1);
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view item = http::trim_ows(rest.substr(0, comma));
    // Empty list items are skipped, so "bytes=,0-9," still holds one range.
    if (!item.empty()) {
      auto spec = parse_spec(item);
      if (!spec) return {};
      specs.push_back(*spec);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (specs.empty()) return {};
  // Several ranges are not served as a multipart answer but refused. Ruling out length 0 here also
  // keeps `length - 1` below from wrapping.
  if (specs.size() > 1 || length == 0) return {Kind::unsatisfiable};
  const RangeSpec& s = specs.front();
  if (!s.first) {
    const std::uint64_t suffix = *s.last;
    if (suffix == 0) return {Kind::unsatisfiable};
    // For 1000 bytes, "-200" gives 800-999 and "-5000" the whole 0-999.
    return {Kind::part, suffix >= length ? 0 : length - suffix, length - 1};
  }
  if (*s.first >= length) return {Kind::unsatisfiable};
  // A last byte past the end is cut back: for 1000 bytes "900-5000" gives 900-999, while "1000-"
  // was already refused above.
  return {Kind::part, *s.first, s.last ? std::min(*s.last, length - 1) : length - 1};
}

std::optional<std::string> resolve_path(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  // realpath allocates the result with malloc, hence std::free as the deleter. It fails when the
  // file does not exist.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

std::vector<std::string> library_file_paths(const State& lib) {
  std::vector<std::string> out;
  out.reserve(lib.media.size() * 3);
  for (const auto& m : lib.media)
    for (const auto* p : {&m.local_path, &m.proxy_path, &m.thumbnail_path})
      if (*p) out.push_back(**p);
  return out;
}

bool is_library_file(const OpenedFile& file, const std::vector<std::string>& stored) {
  for (const auto& p : stored) {
    // c_str() would cut such a path at the NUL and check a different name.
    if (has_nul(p)) continue;
    // Only the few stored paths that name the opened file are resolved in full; equal real
    // paths keep a hard link elsewhere on the disk out.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !same_file(st, file.info)) continue;
    // A stored path that no longer resolves gives none, which never equals the real path.
    if (resolve_path(p) == file.real_path) return true;
  }
  return false;
}

std::optional<OpenedFile> open_requested(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  // A path descriptor opens nothing (no device is touched, a FIFO cannot block) and pins
  // the file: whatever happens to the name afterwards, the checks and the bytes sent are
  // about this one file.
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  OpenedFile out;
  out.fd = fd;
  if (::fstat(fd, &out.info) != 0 || !S_ISREG(out.info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::error_code ec;
  // The kernel's link for the descriptor names the file with symbolic links already followed, the
  // same form resolve_path gives for stored paths.
  out.real_path = std::filesystem::read_symlink(descriptor_path(fd), ec).string();
  if (ec || out.real_path.empty() || out.real_path.front() != '/') {
    ::close(fd);
    return std::nullopt;
  }
  return out;
}

Outcome file_answer(OpenedFile& file, const http::Request& req) {
  // Reopened through the descriptor, not the name, so it is the admitted file for sure.
  const int fd = ::open(descriptor_path(file.fd).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Outcome{http::Response::empty(missing_or_refused(errno) ? 404 : 500)};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !same_file(st, file.info)) {
    ::close(fd);
    return Outcome{http::Response::empty(500)};
  }
  // The size comes from the descriptor that will be read, not from the earlier check, so the range
  // and the promised length fit the file as it is now.
  const auto length = static_cast<std::uint64_t>(st.st_size);
  const RangeChoice range = choose_range(req.header("Range"), length);
  http::Response res = http::Response::empty(200);
  res.headers.push_back({"Accept-Ranges", "bytes"});
  res.headers.push_back({"X-Content-Type-Options", "nosniff"});
  // A page or a drawing in the library runs in an opaque origin, never as the API's own.
  res.headers.push_back({"Content-Security-Policy", "sandbox"});
  if (range.kind == RangeChoice::Kind::unsatisfiable) {
    ::close(fd);
    res.status = 416;
    res.headers.push_back({"Content-Range", fmt::format("bytes */{}", length)});
    return Outcome{std::move(res)};
  }
  res.headers.push_back({"Content-Type", std::string(media_type_for(file.real_path))});
  Outcome out;
  if (range.kind == RangeChoice::Kind::part) {
    res.status = 206;
    res.headers.push_back({"Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, length)});
    // Both ends count, hence the 1: bytes 800-999 are 200 bytes.
    out.file.emplace(fd, range.first, range.last - range.first + 1);
  } else {
    out.file.emplace(fd, 0, length);
  }
  out.response = std::move(res);
  return out;
}

rt::Task<Outcome> api_serve_file(const ApiState& api, const http::Request& req, const Captures& values) {
  // The captured value has no leading slash, and the path must be absolute.
  const std::string requested = "/" + values.at(0);
  // The jobs get pointers to locals of this coroutine, which stay valid because it is suspended
  // until each job is done.
  const std::string* asked = &requested;
  auto opened = co_await rt::run_blocking([asked] { return open_requested(*asked); });
  if (!opened || !api.library) co_return Outcome{http::Response::empty(404)};
  // Copies, not references: the library may change once its lock is released.
  std::vector<std::string> stored;
  {
    auto lib = co_await api.library->lock();
    stored = library_file_paths(*lib);
  }
  // Resolved after the lock is let go: a hung mount must not hold up library commands.
  const http::Request* request = &req;
  OpenedFile* file = &*opened;
  const std::vector<std::string>* paths = &stored;
  co_return co_await rt::run_blocking([request, file, paths] {
    if (auto hook = g_admission_hook.load()) hook(file->real_path);
    // The same answer as for a file that does not exist, so a caller cannot tell the two apart.
    if (!is_library_file(*file, *paths)) return Outcome{http::Response::empty(404)};
    return file_answer(*file, *request);
  });
}

// Closes the path descriptor only; the one file_answer opened for reading belongs to the FileBody.
OpenedFile::~OpenedFile() {
  if (fd >= 0) ::close(fd);
}

// Passing null turns the hook off.
void set_file_admission_hook(void (*hook)(const std::string& real_path)) { g_admission_hook.store(hook); }

}  // namespace vorn::remote
