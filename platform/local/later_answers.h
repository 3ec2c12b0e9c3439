// The answers a stand-in service has decided and tells later, on the engine's thread: each one
// at most once, none after Clear, and none once the stand-in is gone. The stand-ins of this
// folder hand the call Keep gives to their engine's timer or Post.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace kestrova::local {

class LaterAnswers {
 public:
  // Keeps `answer` and gives the call that tells it when its moment comes.
  auto Keep(std::function<void()> answer) {
    const std::uint64_t id = state_->next++;
    state_->pending.emplace(id, std::move(answer));
    return [weak = std::weak_ptr<State>(state_), id] {
      const std::shared_ptr<State> state = weak.lock();
      if (!state) return;
      auto it = state->pending.find(id);
      if (it == state->pending.end()) return;
      // Taken out first: the answer may ask for more or destroy its stand-in.
      std::function<void()> fn = std::move(it->second);
      state->pending.erase(it);
      fn();
    };
  }

  void Clear() { state_->pending.clear(); }
  std::size_t size() const { return state_->pending.size(); }

 private:
  struct State {
    std::map<std::uint64_t, std::function<void()>> pending;
    std::uint64_t next = 1;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kestrova::local
