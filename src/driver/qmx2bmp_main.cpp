#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "common/version.h"
#include "driver/exit_status.h"
#include "driver/qmx2bmp_command_line.h"
#include "driver/unpacking.h"

int main(int argc, char** argv) {
  using namespace qmx;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const Qmx2bmpCommandLine command = parse_qmx2bmp_command_line(args);
  switch (command.action) {
    case Qmx2bmpAction::help: write_stdout(kQmx2bmpUsage); return 0;
    case Qmx2bmpAction::version: write_stdout("qmx2bmp " + std::string(kVersion) + "\n"); return 0;
    case Qmx2bmpAction::usage: write_stderr(kQmx2bmpUsage); return kUsageStatus;
    case Qmx2bmpAction::describe: return describe_stream(command.run.stream_name);
    case Qmx2bmpAction::unpack: break;
  }
  return unpack_stream(command.run);
}
