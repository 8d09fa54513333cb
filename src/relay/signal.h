#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <optional>

namespace tarvo::relay {

namespace asio = boost::asio;

// A one-shot event that a coroutine can wait for and any thread can raise.
// Raising never blocks (the waiter is resumed on its own executor), so it may
// happen under the server's lock or inside a Context callback.
class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  void Fire() {
    std::optional<Waiter> h;
    {
      std::lock_guard lk(mu_);
      if (fired_) return;
      fired_ = true;
      h.swap(handler_);
    }
    if (h) Resume(std::move(*h));
  }

  bool Fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }

  // Completes once Fire has been called (at once if it already has been).
  // One waiter at a time.
  template <class Token = asio::use_awaitable_t<>>
  auto Wait(Token token = {}) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          Waiter h{asio::get_associated_executor(handler), std::move(handler)};
          {
            std::lock_guard lk(mu_);
            if (!fired_) {
              handler_.emplace(std::move(h));
              return;
            }
          }
          Resume(std::move(h));
        },
        token);
  }

 private:
  struct Waiter {
    asio::any_io_executor ex;
    asio::any_completion_handler<void()> handler;
  };

  static void Resume(Waiter w) {
    asio::post(w.ex, [h = std::move(w.handler)]() mutable { std::move(h)(); });
  }

  mutable std::mutex mu_;
  bool fired_ = false;
  std::optional<Waiter> handler_;
};

}  // namespace tarvo::relay
