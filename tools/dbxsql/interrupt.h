// Ctrl-C in dbxsql. SIGINT is blocked in every thread and taken by one
// thread of its own (StartInterruptWatch, before any other thread starts:
// the library's threads then never see it), which acts on what the
// program is doing (SetPhase):
// - at the Password: prompt, the terminal's echo is put back and the
//   program ends;
// - while a batch runs, Interrupted() turns true. When the main thread is
//   inside a call of the library that waits for the server (TServerWait:
//   a statement's execution, the next result, the next row, however long
//   one value or FetchAll=True keeps it there), it is cancelled there
//   (pthread_cancel): the library sends the attention of the answer still
//   arriving on the thread's way out, which stops the statement on the
//   server, and gives the link up; the unwind ends in the batch's runner,
//   which says so and ends. Otherwise the main thread, at its next return
//   from the library, closes the command (which cancels an answer still
//   arriving with an attention), says so and ends. When it has done
//   neither within kCancelGraceSeconds, or on a second Ctrl-C, the watcher
//   says so and ends the program: the link closes with it, which ends the
//   statement on the server;
// - at any other time (a prompt, the login, reading a script) the program
//   ends at once.
// The program ends as SIGINT ends a process (a shell sees status 130), so
// a script that runs dbxsql stops as it would for any other program.
#pragma once

#include <termios.h>

namespace dbxsql {

enum class TPhase { Idle, Password, Batch };

constexpr int kCancelGraceSeconds = 5;

// StartInterruptWatch: called by the main thread, before any other thread
// starts; from here on the main thread is cancellable only inside a
// TServerWait.
void StartInterruptWatch();

// TServerWait: the scope of one call of the library that may wait for the
// server, made by the main thread while a batch runs (see above). Made
// after Ctrl-C already came, the call is cancelled at its first wait.
class TServerWait {
 public:
  TServerWait();
  ~TServerWait();
  TServerWait(const TServerWait&) = delete;
  TServerWait& operator=(const TServerWait&) = delete;
};

void SetPhase(TPhase phase);

// SetTerminal: the terminal (fd) and the settings the Password: prompt
// changed, put back if Ctrl-C comes while it waits.
void SetTerminal(int fd, const termios& saved);

// Interrupted: Ctrl-C came while a batch ran.
bool Interrupted();

// EndByInterrupt: the program ends as SIGINT ends it.
[[noreturn]] void EndByInterrupt();

}  // namespace dbxsql
