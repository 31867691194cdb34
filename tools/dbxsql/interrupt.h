// Ctrl-C in dbxsql. SIGINT is blocked in every thread and taken by one
// thread of its own (StartInterruptWatch, before any other thread starts:
// the library's threads then never see it), which acts on what the
// program is doing (SetPhase):
// - at the Password: prompt, the terminal's echo is put back and the
//   program ends;
// - while a batch runs, Interrupted() turns true: the main thread, at its
//   next return from the library, closes the command (which cancels an
//   answer still arriving with an attention), says so and ends. When it
//   has not come back within kCancelGraceSeconds (the server has not
//   answered yet), or on a second Ctrl-C, the watcher says so and ends the
//   program: the link closes with it, which ends the statement on the
//   server;
// - at any other time (a prompt, the login, reading a script) the program
//   ends at once.
// The program ends as SIGINT ends a process (a shell sees status 130), so
// a script that runs dbxsql stops as it would for any other program.
#pragma once

#include <termios.h>

namespace dbxsql {

enum class TPhase { Idle, Password, Batch };

constexpr int kCancelGraceSeconds = 5;

void StartInterruptWatch();

void SetPhase(TPhase phase);

// SetTerminal: the terminal (fd) and the settings the Password: prompt
// changed, put back if Ctrl-C comes while it waits.
void SetTerminal(int fd, const termios& saved);

// Interrupted: Ctrl-C came while a batch ran.
bool Interrupted();

// EndByInterrupt: the program ends as SIGINT ends it.
[[noreturn]] void EndByInterrupt();

}  // namespace dbxsql
