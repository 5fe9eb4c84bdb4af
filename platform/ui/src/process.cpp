// Starting programs (posix_spawn, an argument vector), waiting for them, opening documents, help.
#include "win/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

// Starts programs from an argument vector, without a shell, and maps the Win32-style launch calls
// onto that. The ShellExecute calls choose between running an executable file and handing a
// document to an opener, and both ways end in SpawnProgram. A child started without waiting is
// noted in a set under a mutex; later spawns sweep that set, and WaitProgram takes its pid out
// before waiting. Failures travel as errno values until seFromErrno turns them into SE_ERR codes.
extern char** environ;

namespace vorn::ui {

namespace {

// Guards the set below: reap, SpawnProgram and WaitProgram hold it whenever they touch the set.
std::mutex gMu;
std::set<pid_t>& unwaited() {
  static std::set<pid_t> s;
  return s;
}

// Reaps children started without waiting that have ended, so none stays a zombie.
void reap() {
  std::lock_guard<std::mutex> lk(gMu);
  for (auto it = unwaited().begin(); it != unwaited().end();) {
    int st;
    // Asks for each pid by itself, not for -1, so the status of a child that another caller waits
    // for is not swallowed. A result of 0 means still running and keeps the entry; ECHILD means
    // there is nothing left to collect.
    pid_t r = waitpid(*it, &st, WNOHANG);
    if (r == *it || (r < 0 && errno == ECHILD)) it = unwaited().erase(it);
    else ++it;
  }
}

// Death by a signal becomes 128 plus its number, as in shells: signal 9 gives 137.
int exitCodeOf(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

bool findInPath(const std::string& name, std::string& out) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::string p = path;
  size_t start = 0;
  // The <= lets a trailing empty entry count: for "/bin:" the second round starts at 5, which is
  // the size, and yields "", taken as the current directory.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (access(cand.c_str(), X_OK) == 0) {
      out = cand;
      return true;
    }
    start = end + 1;
  }
  return false;
}

}  // namespace

// Returns 0 or an errno value; exitCode is written only when wait is set and the start succeeded.
int SpawnProgram(const std::string& program, const std::vector<std::string>& args, bool wait, int* exitCode,
                 int* pidOut, const std::string& workDir) {
  reap();
  if (program.empty()) return ENOENT;
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    if (access(program.c_str(), X_OK) == 0) path = "./" + program;
    else if (!findInPath(program, path)) return ENOENT;
  }
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once argvStore is complete, since further growth could move the strings
  // and leave them dangling.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return rc;
  if (pidOut) *pidOut = pid;
  if (wait) {
    int st = 0;
    pid_t r;
    do {
      r = waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (exitCode) *exitCode = r == pid ? exitCodeOf(st) : -1;
  } else {
    std::lock_guard<std::mutex> lk(gMu);
    unwaited().insert(pid);
  }
  return 0;
}

// The pid leaves the set before the wait, or a reap on another thread could collect the status
// first. If that has already happened, waitpid fails and the result is -1.
int WaitProgram(int pid) {
  {
    std::lock_guard<std::mutex> lk(gMu);
    unwaited().erase(pid);
  }
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid, &st, 0);
  } while (r < 0 && errno == EINTR);
  return r == pid ? exitCodeOf(st) : -1;
}

int OpenDocument(const std::string& doc) {
  struct stat sb;
  if (doc.empty() || stat(doc.c_str(), &sb) != 0) return ENOENT;
  std::string opener;
  if (const char* o = std::getenv("VORN_OPENER"); o && *o) opener = o;
  else if (!findInPath("xdg-open", opener)) return ENOSYS;
  return SpawnProgram(opener, {doc}, false);
}

// Quotes group and are dropped, and \" gives a literal quote. inArg records that an argument has
// begun even if it is still empty, so a "b c" "" yields three arguments, the last one empty.
std::vector<std::string> SplitParameters(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  bool inArg = false, quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size() && s[i + 1] == '"') {
      cur += '"';
      inArg = true;
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
      inArg = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inArg) out.push_back(cur);
      cur.clear();
      inArg = false;
    } else {
      cur += c;
      inArg = true;
    }
  }
  if (inArg) out.push_back(cur);
  return out;
}

}  // namespace vorn::ui

namespace win {

namespace {
HINSTANCE code(int c) { return reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(c)); }
int seFromErrno(int e) {
  switch (e) {
    case ENOENT: return SE_ERR_FNF;
    case ENOTDIR: return SE_ERR_PNF;
    case EACCES:
    case EPERM: return SE_ERR_ACCESSDENIED;
    case ENOMEM: return SE_ERR_OOM;
    case ENOSYS: return SE_ERR_NOASSOC;
    default: return SE_ERR_FNF;
  }
}
}  // namespace

HINSTANCE ShellExecuteArgs(HWND, const char* verb, const char* file, const std::vector<std::string>& args,
                           const char* dir, int) {
  if (verb && std::string(verb) != "open") return code(SE_ERR_NOASSOC);
  if (!file || !*file) return code(SE_ERR_FNF);
  std::string f = file;
  struct stat sb;
  std::string probe = f;
  if (f.find('/') == std::string::npos && dir && *dir) probe = std::string(dir) + "/" + f;
  bool exists = stat(probe.c_str(), &sb) == 0;
  // Directories usually carry the execute bit too, so only a regular file is run; anything else
  // that exists goes to the opener.
  if (exists && S_ISREG(sb.st_mode) && access(probe.c_str(), X_OK) == 0) {
    char real[PATH_MAX];
    // An absolute path keeps its meaning after the child changes to dir.
    std::string program = realpath(probe.c_str(), real) ? std::string(real) : probe;
    int rc = vorn::ui::SpawnProgram(program, args, false, nullptr, nullptr, dir ? dir : "");
    return rc == 0 ? code(42) : code(seFromErrno(rc));
  }
  if (!exists) return code(SE_ERR_FNF);
  int rc = vorn::ui::OpenDocument(probe);
  return rc == 0 ? code(42) : code(seFromErrno(rc));
}

HINSTANCE ShellExecute(HWND owner, const char* verb, const char* file, const char* params, const char* dir,
                       int show) {
  return ShellExecuteArgs(owner, verb, file, vorn::ui::SplitParameters(params ? params : ""), dir, show);
}

BOOL WinHelp(HWND, const char* helpFile, UINT command, uintptr_t) {
  if (command == HELP_QUIT) return TRUE;
  if (!helpFile) return FALSE;
  return vorn::ui::OpenDocument(helpFile) == 0 ? TRUE : FALSE;
}

}  // namespace win
