/*
 * Sorts the arguments in one pass into a mode, the overwrite flag and a list of names, then lets
 * the mode and the number of names decide the action. The action starts as usage, so every
 * combination that matches no case ends there without an error path of its own.
 */
#include "driver/qmx2bmp_command_line.h"

#include <vector>

namespace qmx {

Qmx2bmpCommandLine parse_qmx2bmp_command_line(std::span<const std::string_view> args) {
  Qmx2bmpCommandLine command;
  // --help and --version only stand alone.
  if (args.size() == 1 && args[0] == "--help") {
    command.action = Qmx2bmpAction::help;
    return command;
  }
  if (args.size() == 1 && args[0] == "--version") {
    command.action = Qmx2bmpAction::version;
    return command;
  }
  enum class Mode { unpack, info, y4m } mode = Mode::unpack;
  std::vector<std::string_view> names;
  bool options_done = false;
  bool overwrite = false;
  for (const std::string_view arg : args) {
    // A lone "-" is too short to be an option and counts as a name. After "--" everything does,
    // even a second "--".
    const bool option = !options_done && arg.size() > 1 && arg[0] == '-';
    if (option && arg == "--") {
      options_done = true;
    } else if (option && (arg == "-y" || arg == "--overwrite")) {
      overwrite = true;
    } else if (option && (arg == "--info" || arg == "--y4m") && mode == Mode::unpack && names.empty()) {
      mode = arg == "--info" ? Mode::info : Mode::y4m;
    } else if (option) {
      return command;  // not an option of ours: the usage text
    } else {
      names.push_back(arg);
    }
  }
  const std::size_t count = names.size();
  UnpackRun& run = command.run;
  if (mode == Mode::info && count == 1) {
    command.action = Qmx2bmpAction::describe;
    run.stream_name = names[0];
  } else if (mode == Mode::y4m && (count == 1 || count == 2)) {
    command.action = Qmx2bmpAction::unpack;
    run = {std::string(names[0]), FrameOutput::y4m, count == 2 ? std::string(names[1]) : "-"};
  } else if (mode == Mode::unpack && count == 2) {
    command.action = Qmx2bmpAction::unpack;
    // Only the name's text is compared, so "-" means standard output after "--" as well.
    run = {std::string(names[0]), names[1] == "-" ? FrameOutput::bmp_stream : FrameOutput::bmp_files,
           std::string(names[1])};
  }
  // Set last, because the assignments to `run` above replace the whole struct and would reset the
  // flag to false.
  run.overwrite = overwrite;
  return command;
}

}  // namespace qmx
