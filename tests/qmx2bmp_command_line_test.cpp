/*
 * Feeds argument lists straight to the parser, with no process started and no file made, so the
 * names in the table are only text. Each row pairs an argument list with the action expected and,
 * for unpacking, the stream, output form, target and overwrite flag. One loop parses every row and
 * compares the result, labelling a failure with the joined arguments. Fields a row leaves out take
 * the defaults in Case, which is why the usage rows give only an action.
 */
#include "driver/qmx2bmp_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qmx::FrameOutput;
using qmx::Qmx2bmpAction;

TEST(Qmx2bmpCommandLine, ModesNamesAndRefusals) {
  struct Case {
    std::vector<std::string_view> args;
    Qmx2bmpAction action;
    std::string stream = "";
    FrameOutput output = FrameOutput::bmp_files;
    std::string target = "";
    bool overwrite = false;
  };
  // With --y4m and one name the target becomes "-"; without --y4m a second name of "-" changes the
  // output form to bmp_stream. Repeating -y is accepted, repeating --y4m is not.
  const Case cases[] = {
      {{"s.qmx", "f_"}, Qmx2bmpAction::unpack, "s.qmx", FrameOutput::bmp_files, "f_"},
      {{"s.qmx", "-"}, Qmx2bmpAction::unpack, "s.qmx", FrameOutput::bmp_stream, "-"},
      {{"-", "f_"}, Qmx2bmpAction::unpack, "-", FrameOutput::bmp_files, "f_"},
      {{"--y4m", "s.qmx"}, Qmx2bmpAction::unpack, "s.qmx", FrameOutput::y4m, "-"},
      {{"--y4m", "s.qmx", "o.y4m"}, Qmx2bmpAction::unpack, "s.qmx", FrameOutput::y4m, "o.y4m"},
      {{"--y4m", "--", "-s.qmx", "-o"}, Qmx2bmpAction::unpack, "-s.qmx", FrameOutput::y4m, "-o"},
      {{"--", "-s.qmx", "--info"}, Qmx2bmpAction::unpack, "-s.qmx", FrameOutput::bmp_files, "--info"},
      // -y and --overwrite anywhere before "--"; after it, a name.
      {{"-y", "s.qmx", "f_"}, Qmx2bmpAction::unpack, "s.qmx", FrameOutput::bmp_files, "f_", true},
      {{"s.qmx", "f_", "--overwrite"}, Qmx2bmpAction::unpack, "s.qmx", FrameOutput::bmp_files, "f_", true},
      {{"-y", "--y4m", "-y", "s.qmx"}, Qmx2bmpAction::unpack, "s.qmx", FrameOutput::y4m, "-", true},
      {{"--y4m", "-y", "--", "s.qmx", "-y"}, Qmx2bmpAction::unpack, "s.qmx", FrameOutput::y4m, "-y", true},
      {{"--", "s.qmx", "-y"}, Qmx2bmpAction::unpack, "s.qmx", FrameOutput::bmp_files, "-y"},
      {{"--info", "s.qmx"}, Qmx2bmpAction::describe, "s.qmx"},
      {{"--info", "--", "--"}, Qmx2bmpAction::describe, "--"},
      {{"--help"}, Qmx2bmpAction::help},
      {{"--version"}, Qmx2bmpAction::version},
      // Everything else is the usage text.
      {{}, Qmx2bmpAction::usage},
      {{"--help", "s.qmx"}, Qmx2bmpAction::usage},
      {{"s.qmx", "--version"}, Qmx2bmpAction::usage},
      {{"--info"}, Qmx2bmpAction::usage},
      {{"--info", "a", "b"}, Qmx2bmpAction::usage},
      {{"--info", "--y4m", "s"}, Qmx2bmpAction::usage},
      {{"--y4m", "--y4m", "s"}, Qmx2bmpAction::usage},
      {{"s.qmx", "--info"}, Qmx2bmpAction::usage},
      {{"--y4m"}, Qmx2bmpAction::usage},
      {{"--y4m", "a", "b", "c"}, Qmx2bmpAction::usage},
      {{"a"}, Qmx2bmpAction::usage},
      {{"a", "b", "c"}, Qmx2bmpAction::usage},
      {{"-x", "b"}, Qmx2bmpAction::usage},
      {{"a", "b", "-x"}, Qmx2bmpAction::usage},
      {{"-yy", "a", "b"}, Qmx2bmpAction::usage},
      {{"-y"}, Qmx2bmpAction::usage},
  };
  for (const Case& c : cases) {
    const qmx::Qmx2bmpCommandLine command = qmx::parse_qmx2bmp_command_line(c.args);
    std::string joined;
    for (const std::string_view a : c.args) (joined += a) += ' ';
    EXPECT_EQ(command.action, c.action) << joined;
    // Compared for every action, usage included: a refused line such as "--info a b" must hand
    // back the default stream, not the "a" it had read.
    EXPECT_EQ(command.run.stream_name, c.stream) << joined;
    // The remaining fields have a meaning only when frames are unpacked, so other actions are not
    // held to them.
    if (c.action != Qmx2bmpAction::unpack) continue;
    EXPECT_EQ(command.run.output, c.output) << joined;
    EXPECT_EQ(command.run.target, c.target) << joined;
    EXPECT_EQ(command.run.overwrite, c.overwrite) << joined;
  }
}

}  // namespace
