#include "entry.h"
#include "shell/headless.h"

int main() {
  static vorn::shell::HeadlessShell shell;
  vorn::program_main(shell);
}
