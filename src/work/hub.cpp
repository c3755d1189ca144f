#include "work/hub.h"

#include <algorithm>

namespace ruvela::work {

bool Hub::Subscription::State::accepts(std::type_index k) const {
  return kinds.empty() || std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

async::Awaitable<Hub::Item> Hub::Subscription::next() { co_return co_await state_->queue.get(); }

std::optional<Hub::Item> Hub::Subscription::next_nowait() { return state_->queue.get_nowait(); }

Hub::Subscription Hub::subscribe_kinds(std::vector<std::type_index> kinds) {
  Subscription s;
  s.state_ = std::make_shared<Subscription::State>();
  s.state_->kinds = std::move(kinds);
  subscribers_.push_back(s.state_);
  return s;
}

void Hub::publish_item(const Item& item) {
  std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
  // Filtering happens here rather than at reading: same order, less queueing.
  for (auto& w : subscribers_) {
    if (auto s = w.lock(); s && s->accepts(item.kind)) s->queue.put_nowait(item);
  }
}

std::size_t Hub::subscriber_count() {
  std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
  return subscribers_.size();
}

}  // namespace ruvela::work
