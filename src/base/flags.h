#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace tarvo {

// Command-line options: "-name" or "--name", "=value" or the next argument,
// a lone boolean means true ("-b=false" sets false), "--" ends the options,
// parsing stops at the first non-option argument; -h/-help/--h/--help ask for
// the usage.
class FlagSet {
 public:
  enum class Outcome { kParsed, kHelp };

  // name: used in the default usage header "Usage of <name>:\n".
  // out: where usage and parse errors are printed (standard error).
  FlagSet(std::string name, std::ostream& out);

  // Replaces the default usage header (the option listing still follows).
  void SetUsageHeader(std::string header);

  // Each name may be defined once; a second definition throws
  // std::logic_error (a programming error).
  std::string* String(const std::string& name, std::string def,
                      std::string help);
  bool* Bool(const std::string& name, bool def, std::string help);
  Duration* DurationVar(const std::string& name, Duration def,
                        std::string help);
  int64_t* Int(const std::string& name, int64_t def, std::string help);

  // On a help request prints the usage and returns kHelp. On a bad option
  // prints the message, a line feed and the usage, and returns the message as
  // the error.
  StatusOr<Outcome> Parse(const std::vector<std::string>& args);

  // Arguments left after the options.
  const std::vector<std::string>& Args() const { return args_; }

  // The header followed by the option listing.
  void PrintUsage() const;
  // One entry per option in alphabetical order:
  // "  -name kind\n    \thelp (default X)\n".
  std::string Defaults() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string kind;      // "string", "duration", "int", or "" for booleans
    std::string def_text;  // shown as "(default ...)" unless empty
    std::function<Status(const std::string&)> set;
  };
  Flag& Define(const std::string& name, std::string help, std::string kind,
               std::string def_text);
  std::string name_;
  std::ostream& out_;
  std::string header_;
  std::deque<Flag> flags_;
  std::vector<std::string> args_;
  // storage for values handed out by pointer
  std::deque<std::string> strings_;
  std::deque<bool> bools_;
  std::deque<Duration> durations_;
  std::deque<int64_t> ints_;
};

}  // namespace tarvo
