#include "entry.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>

#include "core/log.h"
#include "core/panic.h"
#include "exit_rule.h"
#include "lifecycle.h"
#include "model/data_folder.h"
#include "outbound/http_client.h"
#include "shell/context.h"

namespace vorn {
namespace {

constexpr size_t kContextStack = 8u << 20;

// An exception that escaped every guard (a bare thread, a destructor) ends the process;
// it is reported like any other panic first.
[[noreturn]] void on_terminate() {
  if (auto ep = std::current_exception()) {
    log_escaped(ep, std::source_location::current());
  } else {
    app_log().error("panic: {}", panic_description("terminate called", std::source_location::current()));
  }
  shell::exit_process(101);
}

void* context_thread(void* out) {
  try {
    *static_cast<shell::Context*>(out) = shell::build_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "building the shell context failed: %s\n", e.what());
    std::_Exit(101);
  } catch (...) {
    std::fprintf(stderr, "building the shell context failed\n");
    std::_Exit(101);
  }
  return nullptr;
}

shell::Context build_context_on_big_stack() {
  shell::Context ctx;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t th;
  int rc = pthread_create(&th, &attr, context_thread, &ctx);
  pthread_attr_destroy(&attr);
  if (rc != 0) panic("unable to create thread with 8MiB stack");
  pthread_join(th, nullptr);
  return ctx;
}

// A process started without descriptor 0, 1 or 2 would hand that number to the next file
// it opens (the log, a socket), and every write meant for standard error or every stray
// close of descriptor 0 would then reach that file. Each missing one becomes /dev/null;
// not close-on-exec, since children share the program's standard streams.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null_fd = ::open("/dev/null", O_RDWR);  // the lowest free number: `fd` itself
    if (null_fd > 2) ::close(null_fd);
  }
}

}  // namespace

// In the data folder; without a usable HOME, beside the program's working folder rather
// than in the shared /tmp stand-in.
std::string log_file_path() {
  if (auto dir = home_data_dir()) return *dir + "/vorn-ziru.log";
  return "vorn-ziru.log";
}

void program_main(shell::Shell& sh) {
  ensure_standard_descriptors();
  std::setlocale(LC_NUMERIC, "C");
  outbound::http_global_init();  // before any other thread exists

  const std::string path = log_file_path();
  if (auto parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);  // the open decides
  }
  if (auto opened = log::install_file_sink(path); !opened) {
    std::fprintf(stderr, "open log file: %s\n", opened.error().plain().c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  std::set_terminate(on_terminate);
  app_log().info("vorn-cart starting \u2014 log: {}", path);

  register_app_handlers(sh);
  build_context_on_big_stack();
  sh.run([&sh](shell::RunEvent& ev) { exit_request_handler(sh, ev); });
  __builtin_unreachable();
}

}  // namespace vorn
