// What the command tests share: a session in a temporary directory with its
// console captured, one call to a tool handler, and checks on processes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "runner/handlers.h"
#include "runner/session.h"

namespace tarvo::runner::cmdtest {

using json::Json;
using json::Ordered;

class Sandbox {
 public:
  explicit Sandbox(std::string mode = "auto",
                   std::function<Status(const ContextPtr&, const std::string&)>
                       approve = nullptr) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "cmd-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    Config c;
    c.cwd = dir_;
    c.mode = std::move(mode);
    c.approve = std::move(approve);
    c.log = [this](const std::string& s) {
      std::lock_guard lk(mu_);
      logs_.push_back(s);
    };
    auto s = Session::New(Context::Background(), std::move(c));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    session_ = std::move(*s);
  }
  ~Sandbox() {
    session_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Session& session() { return *session_; }
  const std::string& dir() const { return dir_; }
  std::vector<std::string> logs() {
    std::lock_guard lk(mu_);
    return logs_;
  }

  // One call of a tool's handler: the record, or the error text in "error"
  // with "failed" set.
  json::Json Call(const std::string& tool, const json::Ordered& args,
                  const ContextPtr& ctx = Context::Background()) {
    auto r = FindTool(tool)->handler(*session_, ctx, tool, args);
    if (!r) return {{"failed", true}, {"error", r.error().message}};
    // Through the engine's encoding, as the AI receives it.
    return json::Json::parse(json::Write(std::get<json::Json>(*r)));
  }

 private:
  std::string dir_;
  std::unique_ptr<Session> session_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// The process is gone, not even a zombie waiting for its parent.
inline bool Gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The pids a command printed, one a line.
inline std::vector<int> Pids(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

// Children of this process, adopted orphans included.
inline std::vector<int> OwnChildren() {
  std::vector<int> out;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "children");
    for (int pid; f >> pid;) out.push_back(pid);
  }
  return out;
}

}  // namespace tarvo::runner::cmdtest
