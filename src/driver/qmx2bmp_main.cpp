#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/stop_signal.h"
#include "common/version.h"
#include "driver/exit_status.h"
#include "driver/qmx2bmp_command_line.h"
#include "driver/unpacking.h"

namespace {

// A text on standard output, its failure reported; the status.
int print_to_stdout(std::string_view text) {
  if (qmx::write_stdout(text)) return 0;
  qmx::write_stderr("qmx2bmp: cannot write standard output: " + std::string(std::strerror(errno)) + "\n");
  return qmx::kFatalStatus;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qmx;
  // A closed standard descriptor would be taken by an output file, and a
  // summary line would land inside it.
  if (!open_standard_descriptors()) return kFatalStatus;
  // A write past a file-size limit fails (EFBIG) and is reported.
  std::signal(SIGXFSZ, SIG_IGN);
  // A stop signal ends the run at once; a file half written is removed.
  end_on_stop_signals();
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const Qmx2bmpCommandLine command = parse_qmx2bmp_command_line(args);
  switch (command.action) {
    case Qmx2bmpAction::help: return print_to_stdout(kQmx2bmpUsage);
    case Qmx2bmpAction::version: return print_to_stdout("qmx2bmp " + std::string(kVersion) + "\n");
    case Qmx2bmpAction::usage: write_stderr(kQmx2bmpUsage); return kUsageStatus;
    case Qmx2bmpAction::describe: return describe_stream(command.run.stream_name);
    case Qmx2bmpAction::unpack: break;
  }
  return unpack_stream(command.run);
}
