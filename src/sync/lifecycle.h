#pragma once
// The works a syncer runs to move through its states, each a template a
// provider may replace, none retried: its error goes to the syncer.
//   PurgeDB  delete the account's database files
//   Load     install and open the databases, create the supervisor and its services
//   Setup    while an account is being added: wait for complete() or abort()
//   Boot     start watching and the intake services
//   Pause    cancel the syncing works and services
//   Resume   start them again
//   Halt     cancel the supervisor, close the databases
// Loop thread only.

#include <boost/describe/class.hpp>

#include "async/primitives.h"
#include "sync/node_work.h"
#include "sync/supervisor.h"
#include "work/work.h"

namespace ruvela::sync {

template <class Self>
class LifecycleWork : public work::WorkOf<Self, NoParams> {
 public:
  using work::WorkOf<Self, NoParams>::WorkOf;
  work::Resiliency resiliency() const override { return work::Resiliency::NONE; }
};

class PurgeDB : public LifecycleWork<PurgeDB> {
 public:
  static constexpr std::string_view kName = "PurgeDB";
  using LifecycleWork::LifecycleWork;

 protected:
  async::Awaitable<void> _do() override;
};

class Load : public LifecycleWork<Load> {
 public:
  static constexpr std::string_view kName = "Load";
  using LifecycleWork::LifecycleWork;

 protected:
  async::Awaitable<void> _do() override;
};

class Boot : public LifecycleWork<Boot> {
 public:
  static constexpr std::string_view kName = "Boot";
  using LifecycleWork::LifecycleWork;

 protected:
  async::Awaitable<void> _do() override;
};

class Pause : public LifecycleWork<Pause> {
 public:
  static constexpr std::string_view kName = "Pause";
  static constexpr double pause_timeout = 4.0;
  using LifecycleWork::LifecycleWork;

 protected:
  async::Awaitable<void> _do() override;
};

class Resume : public LifecycleWork<Resume> {
 public:
  static constexpr std::string_view kName = "Resume";
  using LifecycleWork::LifecycleWork;

 protected:
  async::Awaitable<void> _do() override;
};

class Halt : public LifecycleWork<Halt> {
 public:
  static constexpr std::string_view kName = "Halt";
  static constexpr double halt_timeout = 4.0;
  using LifecycleWork::LifecycleWork;

 protected:
  async::Awaitable<void> _do() override;
};

class Setup : public LifecycleWork<Setup> {
 public:
  static constexpr std::string_view kName = "Setup";
  using LifecycleWork::LifecycleWork;
  void complete();
  void abort();

 protected:
  async::Awaitable<void> _do() override;

 private:
  async::Event decided_;
  bool completed_ = false;
};

// Closes the databases a syncer's group holds (harmless when absent).
void close_databases(work::WorkGroup& group);

}  // namespace ruvela::sync
