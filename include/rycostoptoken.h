// A stop token: a request to stop, made once through a RyCoStopSource and seen
// through any number of cheap RyCoStopToken copies, with RyCoStopCallback
// registrations that the request runs. The rules are std::stop_source's,
// std::stop_token's and std::stop_callback's (C++20), for C++17 code:
//
//  - RyCoStopSource owns a stop state; copies share it. request_stop() makes
//    the request once, and the call that made it runs every registered
//    callback, on its own thread, before it returns.
//  - RyCoStopToken shares the state too, and can only look: it is what code
//    below a thread's body is handed to ask whether to stop.
//  - RyCoStopCallback<F> registers a callable on a token for its own life. If
//    the request came first, the callable runs at once in the constructor, on
//    the registering thread; otherwise the request runs it, on the requesting
//    thread. The destructor deregisters it: a callback that the request is
//    running on another thread is waited for; one destroyed from within its
//    own invocation is not.
//
// Ownership: the state lives as long as any source, token or callback that
// shares it (reference counted); a callback keeps its callable inside itself.
//
// Threads: every operation may be called from any thread at the same time as
// any other, except that one callback object is destroyed once, by one
// thread. The state's lock is held for a few instructions at a time (to put a
// callback on its list or take one off), never while a callable runs.
//
// Exceptions: a callable must not throw. request_stop() and the constructor
// that runs a callable at once are noexcept, as in the standard, so a
// callable that throws ends the process through std::terminate, by the
// language's rule for noexcept.
//
// With a forced stop: a thread stopped by force while it registers,
// deregisters or requests on a state may leave that state's lock taken. A
// state whose request has been made and run through never needs its lock
// again: a registration then runs its callable at once and a deregistration
// of a callback that has run takes nothing, so a thread that requests first
// and forces afterwards (RyCoStoppableThread::stop_within) leaves nothing
// that anyone waits on. Such a state is freed as usual.
//
//   RyCoStopSource source;
//   std::thread worker([token = source.get_token()] {
//     std::mutex mutex;
//     std::condition_variable_any woken;
//     RyCoStopCallback wake(token, [&] { std::lock_guard<std::mutex> lock(mutex); woken.notify_all(); });
//     std::unique_lock<std::mutex> lock(mutex);
//     woken.wait(lock, [&] { return token.stop_requested(); });
//   });
//   source.request_stop();  // runs `wake`, so the worker wakes and returns
//   worker.join();
//
// Where the standard library offers std::stop_token (__cpp_lib_jthread),
// ryco_std_stop_token() gives a std::stop_token that follows a source or a
// token, and RyCoStopBridge gives a RyCoStopToken that follows a
// std::stop_token (see each for what it promises).
#ifndef RYCOSTOPTOKEN_H
#define RYCOSTOPTOKEN_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#if __has_include(<version>)
#include <version>
#endif
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

#include "vexaryco_thread_annotations.h"

class RyCoStopToken;
class RyCoStopSource;
template <typename Callback>
class RyCoStopCallback;

namespace ryco_stop_detail {

// The state behind a token, for the conversions below.
struct Access;

// One registration on a state's list. `invoke(owner)` calls the callable.
struct CallbackNode {
  using Invoke = void (*)(void* owner) noexcept;
  CallbackNode(Invoke how, void* of) : invoke(how), owner(of) {}

  const Invoke invoke;
  void* const owner;
  CallbackNode* prev = nullptr;  // on the list: guarded by the state's lock
  CallbackNode* next = nullptr;
  bool listed = false;
  // Points at the requester's flag while the requester runs the callable; a
  // deregistration from within the invocation sets it, and the requester
  // then touches the node no more.
  bool* destroyed = nullptr;
  // Set by the requester once the callable has returned.
  std::atomic<bool> finished{false};
};

// The lock of a stop state: a flag taken for a few instructions. Not a
// std::mutex, so that a state whose lock a forced stop left taken is still
// freed like any other (no system object behind it).
class VEXARYCO_CAPABILITY("mutex") StateLock {
 public:
  void lock() VEXARYCO_ACQUIRE() {
    while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() VEXARYCO_RELEASE() { flag_.clear(std::memory_order_release); }

 private:
  std::atomic_flag flag_ = ATOMIC_FLAG_INIT;
};

// Waits, yielding and then sleeping a little longer each time up to a
// millisecond, until `done` holds. For the rare wait for a callable that
// another thread is running.
template <typename Done>
void wait_until(Done done) {
  for (int spins = 0; spins < 64; ++spins) {
    if (done()) return;
    std::this_thread::yield();
  }
  auto pause = std::chrono::microseconds(10);
  while (!done()) {
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::microseconds(1000)) pause *= 2;
  }
}

// The shared stop state: the request, the registered callbacks, and the
// counts of what shares it.
class State {
 public:
  // A state with one source.
  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void add_owner() noexcept { owners_.fetch_add(1, std::memory_order_relaxed); }
  void release_owner() noexcept {
    if (owners_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  void add_source() noexcept {
    sources_.fetch_add(1, std::memory_order_relaxed);
    add_owner();
  }
  void release_source() noexcept {
    sources_.fetch_sub(1, std::memory_order_acq_rel);
    release_owner();
  }

  bool stop_requested() const noexcept { return requested_.load(std::memory_order_acquire); }
  bool stop_possible() const noexcept {
    return stop_requested() || sources_.load(std::memory_order_acquire) != 0;
  }

  // Makes the request and runs the callbacks; false if a request was made
  // before.
  bool request_stop() noexcept {
    if (stop_requested()) return false;  // made and run through: no lock needed
    lock_.lock();
    if (requested_.load(std::memory_order_relaxed)) {
      lock_.unlock();
      return false;
    }
    requester_ = std::this_thread::get_id();
    requested_.store(true, std::memory_order_seq_cst);
    lock_.unlock();
    request_bridged();
    lock_.lock();
    while (head_ != nullptr) {
      CallbackNode* const node = head_;
      unlink(node);
      bool destroyed = false;
      node->destroyed = &destroyed;
      lock_.unlock();
      node->invoke(node->owner);
      if (!destroyed) {
        node->destroyed = nullptr;
        node->finished.store(true, std::memory_order_release);
      }
      lock_.lock();
    }
    lock_.unlock();
    return true;
  }

  // Puts `node` on the list; false, with nothing listed, when the request has
  // been made already (the caller then runs the callable itself).
  bool add_callback(CallbackNode* node) noexcept {
    if (stop_requested()) return false;
    lock_.lock();
    if (requested_.load(std::memory_order_relaxed)) {
      lock_.unlock();
      return false;
    }
    node->next = head_;
    if (head_ != nullptr) head_->prev = node;
    head_ = node;
    node->listed = true;
    lock_.unlock();
    return true;
  }

  // Takes a node that add_callback() listed off the list, or waits for its
  // callable to return if the request runs it on another thread.
  void remove_callback(CallbackNode* node) noexcept {
    if (node->finished.load(std::memory_order_acquire)) return;  // ran: nothing taken
    lock_.lock();
    if (node->listed) {
      unlink(node);
      lock_.unlock();
      return;
    }
    // Taken by the requester: running, or returned a moment ago.
    const bool own_invocation = requester_ == std::this_thread::get_id() && node->destroyed != nullptr;
    if (own_invocation) *node->destroyed = true;
    lock_.unlock();
    if (!own_invocation) wait_until([node] { return node->finished.load(std::memory_order_acquire); });
  }

  // The std::stop_source that a std::stop_token from this state follows,
  // made by the first ryco_std_stop_token() that asks for one; `request`
  // requests it and `free` destroys it. Kept as untyped pointers so that the
  // state is the same whatever the language mode of the code that includes
  // this header.
  struct Bridged {
    void* source;
    void (*request)(void*) noexcept;
    void (*free)(void*) noexcept;
  };

  // Installs `bridged` unless one is there; returns the one in place.
  const Bridged* install_bridged(const Bridged* bridged) noexcept {
    const Bridged* expected = nullptr;
    if (bridged_.compare_exchange_strong(expected, bridged, std::memory_order_seq_cst)) {
      if (stop_requested()) bridged->request(bridged->source);
      return bridged;
    }
    return expected;
  }

 private:
  ~State() {
    if (const Bridged* const bridged = bridged_.load(std::memory_order_acquire)) {
      bridged->free(bridged->source);
      delete bridged;
    }
  }

  void request_bridged() noexcept {
    if (const Bridged* const bridged = bridged_.load(std::memory_order_seq_cst)) bridged->request(bridged->source);
  }

  void unlink(CallbackNode* node) VEXARYCO_NO_THREAD_SAFETY_ANALYSIS {
    if (node->prev != nullptr) node->prev->next = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    if (head_ == node) head_ = node->next;
    node->prev = nullptr;
    node->next = nullptr;
    node->listed = false;
  }

  std::atomic<std::size_t> owners_{1};
  std::atomic<std::size_t> sources_{1};
  std::atomic<bool> requested_{false};
  StateLock lock_;
  CallbackNode* head_ VEXARYCO_GUARDED_BY(lock_) = nullptr;
  std::thread::id requester_ VEXARYCO_GUARDED_BY(lock_);
  std::atomic<const Bridged*> bridged_{nullptr};
};

}  // namespace ryco_stop_detail

// A view of a stop state: whether a stop was requested. Cheap to copy (one
// atomic increment) and to pass down by value; a default-constructed token
// shares no state and never sees a request.
class RyCoStopToken {
 public:
  // A token with no state: stop_requested() and stop_possible() are false.
  RyCoStopToken() noexcept = default;
  RyCoStopToken(const RyCoStopToken& other) noexcept : state_(other.state_) {
    if (state_ != nullptr) state_->add_owner();
  }
  RyCoStopToken(RyCoStopToken&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  RyCoStopToken& operator=(const RyCoStopToken& other) noexcept {
    RyCoStopToken(other).swap(*this);
    return *this;
  }
  RyCoStopToken& operator=(RyCoStopToken&& other) noexcept {
    RyCoStopToken(std::move(other)).swap(*this);
    return *this;
  }
  ~RyCoStopToken() {
    if (state_ != nullptr) state_->release_owner();
  }

  // Whether a stop has been requested on the state (false with no state).
  // Once true, it stays true.
  bool stop_requested() const noexcept { return state_ != nullptr && state_->stop_requested(); }

  // Whether a stop can still come: a request was made, or a source of the
  // state still exists. False with no state.
  bool stop_possible() const noexcept { return state_ != nullptr && state_->stop_possible(); }

  void swap(RyCoStopToken& other) noexcept { std::swap(state_, other.state_); }

  // Whether both share one state (or both have none).
  friend bool operator==(const RyCoStopToken& a, const RyCoStopToken& b) noexcept { return a.state_ == b.state_; }
  friend bool operator!=(const RyCoStopToken& a, const RyCoStopToken& b) noexcept { return a.state_ != b.state_; }

 private:
  friend class RyCoStopSource;
  template <typename Callback>
  friend class RyCoStopCallback;
  friend struct ryco_stop_detail::Access;

  explicit RyCoStopToken(ryco_stop_detail::State* state) noexcept : state_(state) {
    if (state_ != nullptr) state_->add_owner();
  }

  ryco_stop_detail::State* state_ = nullptr;
};

// The side that requests the stop. Copies share the state; the request made
// through any of them is the one request of the state.
class RyCoStopSource {
 public:
  // A source with a new state. Out of memory: lets std::bad_alloc through.
  RyCoStopSource() : state_(new ryco_stop_detail::State) {}
  RyCoStopSource(const RyCoStopSource& other) noexcept : state_(other.state_) {
    if (state_ != nullptr) state_->add_source();
  }
  RyCoStopSource(RyCoStopSource&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  RyCoStopSource& operator=(const RyCoStopSource& other) noexcept {
    RyCoStopSource(other).swap(*this);
    return *this;
  }
  RyCoStopSource& operator=(RyCoStopSource&& other) noexcept {
    RyCoStopSource(std::move(other)).swap(*this);
    return *this;
  }
  ~RyCoStopSource() {
    if (state_ != nullptr) state_->release_source();
  }

  // Requests the stop: true if this call made the request, false if one was
  // made before (or the source has no state, after a move). The call that
  // makes it runs every registered callback on the calling thread, one after
  // another, newest registration first, and returns once all have returned
  // (a callback deregistered meanwhile by another thread is skipped). From
  // then on stop_requested() is true for every token of the state.
  bool request_stop() noexcept { return state_ != nullptr && state_->request_stop(); }

  // Whether a stop has been requested on the state.
  bool stop_requested() const noexcept { return state_ != nullptr && state_->stop_requested(); }

  // Whether the source has a state (false only after it was moved from).
  bool stop_possible() const noexcept { return state_ != nullptr; }

  // A token of the state (one with no state after a move).
  RyCoStopToken get_token() const noexcept { return RyCoStopToken(state_); }

  void swap(RyCoStopSource& other) noexcept { std::swap(state_, other.state_); }

 private:
  ryco_stop_detail::State* state_;
};

// Registers a callable on a token for the life of this object. Neither
// copyable nor movable (the state's list points at it).
//
// Construction: if the token's state has had its request already, the
// callable runs at once, on the constructing thread, before the constructor
// returns, and is not registered. Otherwise it is registered, and the request
// runs it on the requesting thread. A token with no state registers nothing.
//
// Destruction: deregisters the callable. If the request is running it on
// another thread at that moment, the destructor waits until it has
// returned; if it is this very invocation (the callable destroys its own
// registration), the destructor does not wait. After the destructor, the
// callable is never run again.
//
// Callback is a callable type taking no arguments; it is called as an
// rvalue, once at most.
template <typename Callback>
class RyCoStopCallback {
 public:
  using callback_type = Callback;

  // Registers `callback` on `token`'s state, or runs it at once if a stop has
  // been requested there (a callable that throws then ends the process).
  template <typename C, typename = std::enable_if_t<std::is_constructible<Callback, C>::value>>
  explicit RyCoStopCallback(const RyCoStopToken& token, C&& callback) noexcept(
      std::is_nothrow_constructible<Callback, C>::value)
      : node_(&invoke, this), callback_(std::forward<C>(callback)) {
    attach(token.state_);
  }

  template <typename C, typename = std::enable_if_t<std::is_constructible<Callback, C>::value>>
  explicit RyCoStopCallback(RyCoStopToken&& token, C&& callback) noexcept(
      std::is_nothrow_constructible<Callback, C>::value)
      : node_(&invoke, this), callback_(std::forward<C>(callback)) {
    attach(token.state_);
  }

  // Deregisters, waiting for a run of the callable on another thread (see
  // the class's comment).
  ~RyCoStopCallback() {
    if (state_ != nullptr) {
      state_->remove_callback(&node_);
      state_->release_owner();
    }
  }

  RyCoStopCallback(const RyCoStopCallback&) = delete;
  RyCoStopCallback& operator=(const RyCoStopCallback&) = delete;

 private:
  void attach(ryco_stop_detail::State* state) noexcept {
    if (state == nullptr) return;
    if (state->add_callback(&node_)) {
      state->add_owner();
      state_ = state;
    } else if (state->stop_requested()) {
      std::forward<Callback>(callback_)();
    }
  }

  static void invoke(void* self) noexcept { std::forward<Callback>(static_cast<RyCoStopCallback*>(self)->callback_)(); }

  ryco_stop_detail::CallbackNode node_;
  Callback callback_;
  ryco_stop_detail::State* state_ = nullptr;
};

template <typename Callback>
RyCoStopCallback(RyCoStopToken, Callback) -> RyCoStopCallback<Callback>;

#if defined(__cpp_lib_jthread)

namespace ryco_stop_detail {

struct Access {
  static State* state_of(const RyCoStopToken& token) noexcept { return token.state_; }
};

inline std::stop_token std_stop_token_of(State* state) {
  if (state == nullptr) return std::stop_token();
  std::unique_ptr<std::stop_source> source(new std::stop_source);
  std::unique_ptr<State::Bridged> made(new State::Bridged{
      source.get(), [](void* s) noexcept { static_cast<std::stop_source*>(s)->request_stop(); },
      [](void* s) noexcept { delete static_cast<std::stop_source*>(s); }});
  const State::Bridged* const in_place = state->install_bridged(made.get());
  if (in_place == made.get()) {
    (void)source.release();
    (void)made.release();
  }
  return static_cast<const std::stop_source*>(in_place->source)->get_token();
}

}  // namespace ryco_stop_detail

// A std::stop_token that follows `token`'s state: its stop is requested by
// the state's request (on the requesting thread, inside request_stop(),
// before the state's own callbacks run), or at once if the request came
// first, so std::stop_callbacks registered on it run as those of the state
// do. One std::stop_source per state, made by the first call, lives as long
// as the state; the std::stop_token stays valid after that (as any
// std::stop_token), but its stop_possible() turns false once the state is
// gone without a request. A token with no state gives a std::stop_token with
// no state. Out of memory: lets std::bad_alloc through.
inline std::stop_token ryco_std_stop_token(const RyCoStopToken& token) {
  return ryco_stop_detail::std_stop_token_of(ryco_stop_detail::Access::state_of(token));
}

// The same for a source's state.
inline std::stop_token ryco_std_stop_token(const RyCoStopSource& source) {
  return ryco_std_stop_token(source.get_token());
}

// A RyCoStopToken that follows a std::stop_token. The bridge owns a
// RyCoStopSource and a std::stop_callback on the std::stop_token that
// requests it: a stop requested on the std::stop_token's state is requested
// on the bridge's (on the requesting thread, as one of the std::stop_token's
// callbacks), or at once in the constructor if it came first. The bridge's
// tokens see the request only while the bridge lives; afterwards they keep
// what they saw and stop_possible() turns false unless a stop was
// requested. Neither copyable nor movable. Out of memory: lets
// std::bad_alloc through.
class RyCoStopBridge {
 public:
  explicit RyCoStopBridge(std::stop_token token) : follow_(std::move(token), Request{&source_}) {}
  RyCoStopBridge(const RyCoStopBridge&) = delete;
  RyCoStopBridge& operator=(const RyCoStopBridge&) = delete;

  // A token that follows the std::stop_token given.
  RyCoStopToken get_token() const noexcept { return source_.get_token(); }

 private:
  struct Request {
    RyCoStopSource* source;
    void operator()() const noexcept { source->request_stop(); }
  };
  RyCoStopSource source_;
  std::stop_callback<Request> follow_;
};

#endif  // __cpp_lib_jthread

#endif  // RYCOSTOPTOKEN_H
