// A writing run with every frame coded at one lambda, as each pass of
// --size codes them, for the tests to hold a kept pass against:
//   fixed_lambda_run LAMBDA [bmp2qmx arguments without --size]
#include <cstdlib>
#include <string_view>
#include <vector>

#include "driver/command_line.h"
#include "driver/conversion.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::vector<std::string_view> args(argv + 2, argv + argc);
  const qmx::CommandLine command = qmx::parse_command_line(args);
  if (command.action != qmx::CommandAction::convert || command.options.size_limit) return 2;
  qmx::ConversionRun run(command.options);
  run.lambda = std::strtod(argv[1], nullptr);
  return qmx::run_conversion(run);
}
