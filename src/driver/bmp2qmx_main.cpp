#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "common/console.h"
#include "driver/command_line.h"
#include "driver/conversion.h"
#include "driver/exit_status.h"
#include "driver/messages.h"

int main(int argc, char** argv) {
  using namespace qmx;
  // A closed standard descriptor would be taken by the stream file, and
  // the console text would land inside the stream.
  if (!open_standard_descriptors()) return kFatalStatus;
  // The stream is the job: a console that goes away (`| head`) must not
  // end the run before the stream is whole.
  std::signal(SIGPIPE, SIG_IGN);
  // A write past a file-size limit fails (EFBIG) instead of ending the
  // process, and takes the way of a full disk: the stream is cut back to
  // whole records and the failure reported.
  std::signal(SIGXFSZ, SIG_IGN);
  write_stdout(localize(text::kDescription) + text::version_words());
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  const CommandLine command = parse_command_line(args);
  const std::string usage(messages_in_english() ? text::kUsageInEnglish : text::kUsage);
  switch (command.action) {
    case CommandAction::usage: write_stdout(localize(usage)); return kUsageStatus;
    case CommandAction::help: {
      // The usage text, in English too unless it is already, then the rest.
      std::string help = usage;
      if (!messages_in_english()) help += "\n" + std::string(text::kUsageInEnglish);
      write_stdout(localize(help) + std::string(text::kMoreOptions));
      return 0;
    }
    case CommandAction::version: return 0;
    case CommandAction::error: write_stderr(localize(command.error_text)); return kFatalStatus;
    case CommandAction::convert: break;
  }
  return run_conversion(ConversionRun(command.options));
}
