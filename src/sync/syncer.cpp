#include "sync/syncer.h"

#include <fmt/format.h>

#include "async/cancelled.h"
#include "fs/async_fs.h"
#include "fs/naming.h"
#include "sync/lifecycle.h"
#include "sync/syncer_system.h"
#include "utils/log.h"
#include "utils/log_context.h"

namespace ruvela::sync {

SyncerStateError::SyncerStateError(SyncerState state)
    : Error(fmt::format("Invalid syncer state: SyncerState.{}", utils::to_text(state))) {}

std::string float_text(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return text;
}

bool DLSubInfo::is_stale(const std::optional<std::string>& cl_checksum, double cl_mtime) const {
  if (cl_checksum && cl_checksum->ends_with(part_checksum_or_mtime)) return false;
  return !float_text(cl_mtime).ends_with(part_checksum_or_mtime);
}

// ---- Syncer ----

namespace {

// Every record of the syncer and its works carries the account's id and e-mail.
log::LogContext account_context(const Account& account) {
  return {.account_id = account.id, .email = account.email, .exc_text = {}, .extras = {}};
}

}  // namespace

Syncer::Syncer(SyncerSystem& system, Account account, const work::TemplateMap* templates)
    : WorkGroup(templates), system_(&system) {
  set_var(SYSTEM, &system);
  set_var(work::WORK_LOGGER, std::shared_ptr<spdlog::logger>(
                                 std::make_shared<log::ContextLogger>(log::logger(), account_context(account))));
  set_var(ACCOUNT, std::move(account));
}

Syncer::~Syncer() = default;

std::string Syncer::repr() const { return fmt::format("{}(email={})", kind_name(), account().email); }

void Syncer::update_account(Account account) {
  // The same logger object: running works hold it.
  if (auto* logger = dynamic_cast<log::ContextLogger*>(get_var(work::WORK_LOGGER).get())) {
    logger->set_context(account_context(account));
  }
  set_var(ACCOUNT, std::move(account));
}

void Syncer::_set_state(SyncerState state) {
  if (state == state_) return;
  const SyncerState old = state_;
  state_ = state;
  WLOG_DEBUG(*this, "{} {} from {}", utils::to_text(state), repr(), utils::to_text(old));
  hub().publish(SyncerStateChanged{old, state});
}

template <class W>
async::Awaitable<bool> Syncer::run() {
  auto w = start_work<W>({});
  auto task = w->task();
  const bool completed = co_await task.wait();
  co_return completed;
}

async::Awaitable<void> Syncer::setup() {
  if (state_ != SyncerState::INIT) throw SyncerStateError(state_);
  _set_state(SyncerState::SETUP_STARTED);
  co_await run<PurgeDB>();
  co_await run<Load>();
  setup_work_ = std::dynamic_pointer_cast<Setup>(start_work<Setup>({}));
}

async::Awaitable<void> Syncer::abort_setup() {
  if (state_ != SyncerState::SETUP_STARTED) throw SyncerStateError(state_);
  _set_state(SyncerState::SETUP_ABORTED);
  if (setup_work_) {
    setup_work_->abort();
    auto task = setup_work_->task();
    try {
      co_await task.wait();
    } catch (const std::exception& e) {
      WLOG_WARNING(*this, "Setup of {} ended with an error: {}", repr(), e.what());
    }
  }
  co_await run<Halt>();
  _set_state(SyncerState::HALTED);
  // Named first: no temporary with a destructor inside a co_await expression.
  auto removal = system_->remove_syncer(account().id);
  co_await std::move(removal);
}

async::Awaitable<void> Syncer::complete_setup() {
  if (state_ != SyncerState::SETUP_STARTED) throw SyncerStateError(state_);
  _set_state(SyncerState::SETUP_COMPLETING);
  if (setup_work_) {
    setup_work_->complete();
    auto task = setup_work_->task();
    co_await task.wait();
  }
  _set_state(SyncerState::BOOTING);
  co_await run<Boot>();
  if (!finish_booting()) co_return;
  if (system_->is_paused()) co_await pause();
}

bool Syncer::finish_booting() {
  // A pause or halt while booting has the last word: a paused syncer must not
  // read as syncing with its services cancelled.
  if (state_ != SyncerState::BOOTING) {
    WLOG_DEBUG(*this, "{} left booting for {}", repr(), utils::to_text(state_));
    return false;
  }
  _set_state(SyncerState::SYNCING);
  system_->hub().publish(SyncerBooted{shared_from_this()});
  return true;
}

async::Awaitable<void> Syncer::boot() {
  if (state_ != SyncerState::INIT) throw SyncerStateError(state_);
  bool loaded = false;
  try {
    loaded = co_await run<Load>();
  } catch (const async::Cancelled&) {
    throw;
  } catch (...) {
    RLOG_LOGGER_ERROR_TRACE(&logger(), async::describe(std::current_exception()), "While loading syncer {}", repr());
  }
  if (!loaded) {
    _set_state(SyncerState::LOAD_FAILED);
    co_return;
  }
  _set_state(SyncerState::BOOTING);
  co_await run<Boot>();
  finish_booting();
}

async::Awaitable<void> Syncer::pause() {
  switch (state_) {
    case SyncerState::PAUSED:
    case SyncerState::LOAD_FAILED:
      co_return;
    case SyncerState::BOOTING:
    case SyncerState::RESUMING:
    case SyncerState::SYNCING: {
      pausing_ = true;
      struct EndPausing {
        bool& flag;
        ~EndPausing() { flag = false; }
      } end_pausing{pausing_};
      co_await run<Pause>();
      _set_state(SyncerState::PAUSED);
      co_return;
    }
    default:
      throw SyncerStateError(state_);
  }
}

async::Awaitable<void> Syncer::resume() {
  switch (state_) {
    case SyncerState::RESUMING:
    case SyncerState::BOOTING:
    case SyncerState::SYNCING:
    case SyncerState::LOAD_FAILED:
    case SyncerState::SETUP_COMPLETING:
      co_return;
    case SyncerState::PAUSED:
      _set_state(SyncerState::RESUMING);
      co_await run<Resume>();
      _set_state(SyncerState::SYNCING);
      co_return;
    default:
      throw SyncerStateError(state_);
  }
}

async::Awaitable<void> Syncer::halt() {
  switch (state_) {
    case SyncerState::SETUP_STARTED:
      co_await abort_setup();
      co_return;
    case SyncerState::BOOTING:
    case SyncerState::SETUP_COMPLETING:
    case SyncerState::SYNCING:
    case SyncerState::PAUSED:
    case SyncerState::RESUMING:
      _set_state(SyncerState::HALTING);
      co_await run<Halt>();
      _set_state(SyncerState::HALTED);
      co_return;
    case SyncerState::LOAD_FAILED:
    case SyncerState::INIT:
      _set_state(SyncerState::HALTED);
      co_return;
    case SyncerState::HALTED:
      co_return;
    case SyncerState::SETUP_ABORTED:
    case SyncerState::HALTING:
      WLOG_WARNING(*this, "Halting while in {}", utils::to_text(state_));
      co_return;
  }
}

async::Awaitable<void> Syncer::set_paused(bool paused) {
  if (paused) {
    co_await pause();
  } else {
    co_await resume();
  }
}

async::Awaitable<void> Syncer::check_paused() {
  const auto& settings = system_->settings();
  const bool paused = settings ? settings->get_paused() : system_->is_paused();
  co_await set_paused(paused);
}

std::shared_ptr<SyncPreferences> Syncer::get_sync_preferences() const {
  switch (state_) {
    case SyncerState::SETUP_STARTED:
    case SyncerState::SYNCING:
    case SyncerState::PAUSED:
    case SyncerState::RESUMING:
      if (has_var(SYNC_PREFS)) return get_var(SYNC_PREFS);
      break;
    default:
      break;
  }
  WLOG_ERROR(*this, "Sync Preferences is not yet loaded");
  return nullptr;
}

// ---- temporary download names ----

bool Syncer::is_dl_sub(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot != std::string_view::npos && name.substr(dot) == SUB_DL_EXT;
}

async::Awaitable<std::string> Syncer::get_dl_sub_name(CloudItem cl_item, std::string path) {
  const std::string source = cl_item.cl_checksum ? *cl_item.cl_checksum : float_text(cl_item.cl_mtime);
  const std::string part = source.size() > 6 ? source.substr(source.size() - 6) : source;
  auto sanitizing = fs::async_sanitize_name(fmt::format("{}{}-{}{}", SUB_DL_PREFIX, cl_item.cl_id, part, SUB_DL_EXT),
                                            std::filesystem::path(path));
  co_return co_await std::move(sanitizing);
}

std::optional<DLSubInfo> Syncer::get_dl_sub_info(std::string_view name) {
  const auto dot = name.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
  if (stem.size() < SUB_DL_PREFIX.size()) return std::nullopt;
  stem.remove_prefix(SUB_DL_PREFIX.size());
  const auto dash = stem.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return DLSubInfo{std::string(stem.substr(0, dash)), std::string(stem.substr(dash + 1))};
}

}  // namespace ruvela::sync
