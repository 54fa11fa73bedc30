// Runs a built program in a scratch folder and captures what it prints.
#pragma once

#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// The two console encodings the programs speak. Shift_JIS is only for a
// locale whose character set is Shift_JIS; this one is not installed
// anywhere the tests run, and is judged by its name.
enum class Console { utf8, shift_jis };

inline const char* locale_for(Console console) {
  return console == Console::utf8 ? "LC_ALL=C.UTF-8" : "LC_ALL=ja_JP.SJIS";
}

// Converts an expected UTF-8 text to what the console shows.
inline std::string in_console(const std::string& utf8, Console console) {
  if (console == Console::utf8) return utf8;
  iconv_t cd = iconv_open("CP932", "UTF-8");
  std::string out(utf8.size() * 2 + 1, '\0');
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char* o = out.data();
  std::size_t out_left = out.size();
  if (iconv(cd, &in, &in_left, &o, &out_left) == static_cast<std::size_t>(-1))
    throw std::runtime_error("iconv");
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  const std::string text = read_text(path);
  return {text.begin(), text.end()};
}

inline void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;
};

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "qmx-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Where a started program's standard input and output come from; by
// default /dev/null, and files in the scratch folder that are read back.
struct Redirects {
  std::string stdin_path = "/dev/null";  // opened in the child
  int stdin_fd = -1;                     // or this descriptor, when set
  int stdout_fd = -1;                    // instead of the capture file
  bool merged = false;                   // stderr into stdout, in order
};

// Starts `program` with `args` in `dir` and exactly the environment `env`
// ("NAME=value" each); finish_program waits for it.
inline pid_t start_program(const std::string& program, const std::vector<std::string>& args, const fs::path& dir,
                           const std::vector<std::string>& env, const Redirects& redirects = {}) {
  const fs::path out_path = dir / ".stdout";
  const fs::path err_path = redirects.merged ? out_path : dir / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());  // relative names are in `dir`
  if (redirects.stdin_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, redirects.stdin_fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, redirects.stdin_path.c_str(), O_RDONLY, 0);
  if (redirects.stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, redirects.stdout_fd, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (redirects.merged)
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  // The stop signals as a shell gives them to a program it starts in the
  // foreground, whatever the test runner was given (a background job of
  // a script starts with SIGINT ignored), and none held off.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ}) sigaddset(&signals, signal);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("posix_spawn " + program);
  return pid;
}

// Waits for a program that start_program started in `dir` and collects
// what it printed. A status of 128 + N means it was ended by signal N.
inline RunResult finish_program(pid_t pid, const fs::path& dir, bool merged = false) {
  const fs::path out_path = dir / ".stdout";
  const fs::path err_path = dir / ".stderr";
  int wait_status = 0;
  waitpid(pid, &wait_status, 0);
  RunResult result;
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  std::error_code ignored;
  result.out = read_text(out_path);
  if (!merged) result.err = read_text(err_path);
  fs::remove(out_path, ignored);
  fs::remove(err_path, ignored);
  return result;
}

// Runs `program` to its end. With `merged`, stdout and stderr go to one
// file and `out` holds both in the order written.
inline RunResult run_program_in(const std::string& program, const std::vector<std::string>& args,
                                const fs::path& dir, const std::vector<std::string>& env,
                                bool merged = false) {
  Redirects redirects;
  redirects.merged = merged;
  return finish_program(start_program(program, args, dir, env, redirects), dir, merged);
}

// The same in one of the two console encodings.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const fs::path& dir, Console console, bool merged = false) {
  return run_program_in(program, args, dir, {locale_for(console)}, merged);
}

// The path to a FIFO as the program's descriptors show it, once it has it
// open; waits for that (the program blocks on it, so it comes).
inline bool wait_until_opened(pid_t pid, const fs::path& fifo) {
  const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
  for (int tries = 0; tries < 30000; ++tries) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fds, error)) {
      std::error_code link_error;
      if (fs::read_symlink(entry.path(), link_error) == fifo) return true;
    }
    usleep(1000);
  }
  return false;
}

}  // namespace testing_support
