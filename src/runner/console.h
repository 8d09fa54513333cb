#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace tarvo::runner {

// Text made safe for the terminal: no escape sequences, carriage returns,
// hidden or reordering characters; line feeds and tabs survive.
std::string terminalText(std::string_view s);

// The state of one approval prompt, fed one key name at a time.
struct approvalModel {
  std::string description = "确认执行以上操作";
  bool accepted = false;
  bool revoke = false;
  bool finished = false;

  // Applies one key ("y", "enter", "esc", "ctrl+c", ...); true asks the
  // prompt to quit.
  bool Update(std::string_view key);
  std::string View() const;
};

// The agent's face on the local terminal: log entries and, in approve mode,
// the one-key approval prompt.
class Console {
 public:
  struct Options {
    int output_fd = 2;  // standard error
    bool approve = false;
    CancelFunc revoke;  // ends the agent's run
    // The prompt's input when approve is on. Not standard input: the agent is
    // often started from a pipe ("curl ... | sh") with a person at the
    // terminal all the same.
    std::string terminal_path = "/dev/tty";
  };

  static StatusOr<std::unique_ptr<Console>> New(Options opts);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Prints one entry, ending in exactly one line feed; nothing for a text
  // that cleans to nothing. Write errors are ignored.
  void Log(std::string_view text);

  // Prints text from outside (the AI's arguments, a call's result) below a
  // heading of our own. Every screen row of it is in a gutter that the
  // console's own lines never start with, and nothing in it is hidden (see
  // ShownText), so that it cannot pass for a prompt or a session's end.
  // The heading is one line; an empty one is left out.
  void Quote(std::string_view heading, std::string_view text);

  // Prints a chunk of a running command's output in the same gutter.
  void Output(std::string_view chunk);

  // Shows the description and asks for one key. Ok when the person allowed
  // the operation. Ctrl+C refuses and ends the agent's run.
  Status Approve(const ContextPtr& ctx, const std::string& description);

  // Closes the terminal opened for the prompt. Safe to call more than once.
  void Close();

 private:
  explicit Console(Options opts) : opts_(std::move(opts)) {}

  // Runs the prompt on the terminal; mu_ is held.
  StatusOr<approvalModel> promptLocked(const ContextPtr& ctx);
  void writeLocked(std::string_view s);

  Options opts_;
  std::mutex mu_;      // held for each log entry and for each whole prompt
  int terminal_ = -1;  // opened for the prompt, approve mode only
};

}  // namespace tarvo::runner
