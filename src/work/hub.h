#pragma once
// Hub: a publish/subscribe channel of immutable records. A subscription sees
// only records published after it was made, of the kinds it asked for (all
// kinds when it named none), in publish order; dropping it unsubscribes.
// Loop thread only.

#include <memory>
#include <typeindex>
#include <vector>

#include "async/primitives.h"

namespace ruvela::work {

class Hub {
 public:
  // One published record.
  struct Item {
    std::type_index kind;
    std::shared_ptr<const void> object;
    template <class T>
    const T* as() const {
      return kind == typeid(T) ? static_cast<const T*>(object.get()) : nullptr;
    }
  };

  class Subscription {
   public:
    // Waits for the next record of the subscribed kinds.
    async::Awaitable<Item> next();
    // The next record already there, if any.
    std::optional<Item> next_nowait();

   private:
    friend class Hub;
    struct State {
      async::Queue<Item> queue;
      std::vector<std::type_index> kinds;
      bool accepts(std::type_index k) const;
    };
    std::shared_ptr<State> state_;
  };

  template <class... Kinds>
  Subscription subscribe() {
    return subscribe_kinds({std::type_index(typeid(Kinds))...});
  }
  Subscription subscribe_kinds(std::vector<std::type_index> kinds);

  template <class T>
  void publish(T object) {
    publish_item(Item{typeid(T), std::make_shared<const T>(std::move(object))});
  }
  void publish_item(const Item& item);

  std::size_t subscriber_count();

 private:
  std::vector<std::weak_ptr<Subscription::State>> subscribers_;
};

}  // namespace ruvela::work
