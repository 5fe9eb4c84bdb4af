// Starting programs and opening documents. Programs get an argument vector through
// posix_spawn, never a shell: no argument is split, expanded or interpreted.
#pragma once
#include <string>
#include <vector>

#include "win/message.h"
#include "win/resources.h"

namespace vorn::ui {

// Starts `program` with argv = {program, args...}. A program name without '/' is looked up
// in the current folder, then in PATH. workDir "" keeps the current folder.
// With wait, blocks until the child ends and gives its exit code (128 + signal when killed).
// Returns 0 on success (pid in *pid when given) or an errno value.
int SpawnProgram(const std::string& program, const std::vector<std::string>& args, bool wait,
                 int* exitCode = nullptr, int* pid = nullptr, const std::string& workDir = "");
// Waits for a child started without waiting; returns its exit code, or -1.
int WaitProgram(int pid);

// Opens a document with the desktop's opener: $VORN_OPENER when set, else xdg-open from PATH.
// Returns 0 when the opener was started, ENOENT for a missing document, ENOSYS when there is
// no opener, or another errno value.
int OpenDocument(const std::string& path);

// Splits a Windows-style parameter text into arguments: blanks separate, double quotes group,
// \" is a quote. Nothing is expanded.
std::vector<std::string> SplitParameters(const std::string& params);

}  // namespace vorn::ui

namespace win {

// ShellExecute results of 32 or less are failures.
constexpr int SE_ERR_FNF = 2;
constexpr int SE_ERR_PNF = 3;
constexpr int SE_ERR_ACCESSDENIED = 5;
constexpr int SE_ERR_OOM = 8;
constexpr int SE_ERR_NOASSOC = 31;

// Verb "open" (or nullptr): an executable file is started with the parameters split into an
// argument vector (SplitParameters); any other file is opened with the desktop's opener.
// `dir` is the child's working folder (nullptr: the current one). `show` is accepted and
// ignored. Never waits. Returns a value above 32 on success, else one of the SE_ERR_ codes.
HINSTANCE ShellExecute(HWND owner, const char* verb, const char* file, const char* params, const char* dir,
                       int show);
// As ShellExecute with an explicit argument vector.
HINSTANCE ShellExecuteArgs(HWND owner, const char* verb, const char* file, const std::vector<std::string>& args,
                           const char* dir, int show);

constexpr UINT HELP_CONTEXT = 0x0001;
constexpr UINT HELP_QUIT = 0x0002;
constexpr UINT HELP_CONTENTS = 0x0003;
constexpr UINT HELP_FINDER = 0x000B;

// Opens the help file through the document opener; HELP_QUIT does nothing. FALSE when the
// file is missing or no opener could be started.
BOOL WinHelp(HWND owner, const char* helpFile, UINT command, uintptr_t data);

}  // namespace win
