#include "tarvo/run.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

namespace tarvo::cmd {
namespace {

// Ends a context on SIGINT, SIGTERM or SIGHUP (closing the terminal window
// must end the session in order, not kill the process mid-session). The
// signals are blocked in every thread and taken by one waiting thread; the
// registration is undone when this object goes away.
class SignalContext {
 public:
  SignalContext() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    // Wakes the waiter for shutting it down. Anyone may send it, so it only
    // counts once the owner has set stopping_; otherwise it is ignored.
    sigaddset(&set_, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
    waiter_ = std::thread([this] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (sig != SIGUSR2) {
          cancel_();
        } else if (stopping_.load()) {
          return;
        }
      }
    });
  }
  ~SignalContext() {
    stopping_.store(true);
    pthread_kill(waiter_.native_handle(), SIGUSR2);
    waiter_.join();
    cancel_();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  const ContextPtr& ctx() const { return ctx_; }

 private:
  sigset_t set_{}, old_{};
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::atomic<bool> stopping_{false};
  std::thread waiter_;
};

Status RunRole(const std::vector<std::string>& args) {
  std::string first = args.empty() ? "" : args[0];
  if (first == "version") {
    std::cout << "tarvo " << kVersion << "\n" << std::flush;
    return {};
  }
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1),
                                args.end());
  if (first == "healthcheck") return RunHealthcheck(rest);
  SignalContext signals;
  if (first == "relay") return RunRelay(signals.ctx(), rest);
  return RunAgent(signals.ctx(), args);
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  auto st = RunRole(args);
  if (st) return 0;
  std::fflush(stdout);
  std::cerr << "tarvo： " << st.error().message << "\n" << std::flush;
  return 1;
}

}  // namespace tarvo::cmd
