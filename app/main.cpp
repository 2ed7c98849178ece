#include <cstring>

#include "entry.h"
#include "shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  vorn::shell::GtkShellOptions opts;
  for (int i = 1; i < argc; ++i) {
    // End-to-end tests only: lets WebKitWebDriver drive the window.
    if (std::strcmp(argv[i], "--automation") == 0) opts.automation = true;
  }
  static vorn::shell::GtkWebKitShell shell(opts);
  vorn::program_main(shell);
}
