// The dispatchers' shared core (dispatcher_core.hpp).
#include "dispatcher_core.hpp"

#include <atomic>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/wake.hpp"
#include "pyrt/call.hpp"
#include "pyrt/error.hpp"
#include "pyrt/traceback.hpp"

namespace vestrel::corvane {

namespace {

using pyrt::attr;
using pyrt::call_method;
using pyrt::check;
using pyrt::Ref;
using pyrt::throw_set;

}  // namespace

// ------------------------------------------------------------ the private block

namespace {

// Loads through atomic_ref, so a counter that may be changing concurrently is read without a data
// race; relaxed, because each statistic is read on its own.
std::uint64_t read(std::uint64_t &c) noexcept {
  return std::atomic_ref<std::uint64_t>(c).load(std::memory_order_relaxed);
}

void put(PyObject *dict, const char *key, std::uint64_t value) {
  pyrt::Ref v = pyrt::check(PyLong_FromUnsignedLongLong(value));
  pyrt::check(PyDict_SetItemString(dict, key, v.get()));
}

// Every live block, for fork. Blocks are made and freed with the GIL held,
// but the lock also keeps the list whole across a fork from a thread that
// does not hold it.
std::mutex blocks_mutex;
// Head of a doubly linked list through prev/next: attach_private pushes at the head and
// free_private unlinks, both under blocks_mutex.
Private *blocks = nullptr;

// The address of a thread_local differs between threads that are alive at the same time and is
// never 0, so 0 can stand for "no thread" in loop_thread and reader_thread.
std::uintptr_t this_thread() noexcept {
  static thread_local char token;
  return reinterpret_cast<std::uintptr_t>(&token);
}

}  // namespace

// Installed as the ring's owner_free by attach_private. A block without prev is the head, so the
// list head itself is moved on to the next block.
void free_private(void *v) noexcept {
  auto *p = static_cast<Private *>(v);
  {
    std::lock_guard lock(blocks_mutex);
    (p->prev ? p->prev->next : blocks) = p->next;
    if (p->next) p->next->prev = p->prev;
  }
  // The ring is being destroyed, which takes the GIL.
  Py_CLEAR(p->reader_handle);
  delete p;
}

// Returns None when the ring has no block or no handle is set.
pyrt::Ref reader_handle(PyObject *q) {
  Private *p = private_of(q);
  return pyrt::Ref::borrow(p && p->reader_handle ? p->reader_handle : Py_None);
}

// The old handle is stolen into a temporary Ref and dropped only after the field already holds the
// new one. Without a block, the new handle is simply released.
void set_reader_handle(PyObject *q, pyrt::Ref handle) {
  if (Private *p = private_of(q))
    pyrt::Ref::steal(std::exchange(p->reader_handle, handle.release()));
}

// GC support: traverse visits the one owned handle, and clear drops it the same way
// set_reader_handle does.
int visit_private(PyObject *q, visitproc visit, void *arg) noexcept {
  Private *p = private_of(q);
  if (p && p->reader_handle) return visit(p->reader_handle, arg);
  return 0;
}

void clear_private(PyObject *q) noexcept {
  if (Private *p = private_of(q)) pyrt::Ref::steal(std::exchange(p->reader_handle, nullptr));
}

// The type check comes first because the cast below assumes an SPSCQueue layout. The ring then
// owns the block through owner/owner_free, so destroying the ring frees the block.
void attach_private(PyObject *q, bool idle_wakes, std::size_t batch, bool ring_blocks) {
  if (!PyObject_TypeCheck(q, reinterpret_cast<PyTypeObject *>(state.spsc_type)))
    pyrt::raise(PyExc_TypeError, "the dispatcher's ring is not an SPSCQueue");
  auto *ring = reinterpret_cast<VestrelSPSCQueue *>(q);
  auto *p = new Private();
  p->ring = ring;
  p->want_idle_wakes = idle_wakes;
  p->batch = batch;
  p->ring_blocks = ring_blocks;
  {
    std::lock_guard lock(blocks_mutex);
    p->next = blocks;
    if (blocks) blocks->prev = p;
    blocks = p;
  }
  ring->owner = p;
  ring->owner_free = free_private;
}

void refuse_waits(Private *p, bool refuse) noexcept {
  if (p) ring_table().refuse_waits(p->ring, refuse ? 1 : 0);
}

// A missing block counts as taken, so callers proceed. The compare-exchange from 0 lets only one
// token hold the reader at a time; a second caller gets busy. The winner records its thread and
// allows waits again.
Claim try_claim_reader(Private *p, std::uintptr_t token) noexcept {
  if (!p) return Claim::taken;
  if (p->inherited) return Claim::inherited;
  std::uintptr_t none = 0;
  if (!p->reader.compare_exchange_strong(none, token, std::memory_order_acq_rel))
    return Claim::busy;
  p->reader_thread.store(this_thread(), std::memory_order_relaxed);
  refuse_waits(p, false);
  return Claim::taken;
}

// True on the thread marked as running the loop, or on the claiming thread while a reader is held.
bool on_reader_thread(const Private *p) noexcept {
  if (!p) return false;
  const std::uintptr_t me = this_thread();
  return p->loop_thread.load(std::memory_order_relaxed) == me ||
         (p->reader.load(std::memory_order_acquire) != 0 &&
          p->reader_thread.load(std::memory_order_relaxed) == me);
}

void mark_loop_thread(Private *p, bool set) noexcept {
  if (p) p->loop_thread.store(set ? this_thread() : 0, std::memory_order_relaxed);
}

void refuse_all_waits() noexcept {
  std::lock_guard lock(blocks_mutex);
  for (Private *p = blocks; p; p = p->next) refuse_waits(p, true);
}

void refuse_if_inherited(Private *p, const char *who) {
  if (!p || !p->inherited) return;
  PyErr_Format(PyExc_RuntimeError,
               "%s: this dispatcher's reader was running when the process forked; its ring "
               "belongs to the parent (make a new dispatcher in this process)",
               who);
  pyrt::throw_set();
}

// An inherited block gets its own message first, so a failed claim here can only mean busy.
void claim_reader(Private *p, std::uintptr_t token, const char *who) {
  refuse_if_inherited(p, who);
  if (try_claim_reader(p, token) == Claim::taken) return;
  PyErr_Format(PyExc_RuntimeError,
               "%s: another reader is already taking from this dispatcher's ring (one consumer "
               "per ring)",
               who);
  pyrt::throw_set();
}

// With no block there is nothing to hold, so the answer is true.
bool holds_reader(Private *p, std::uintptr_t token) noexcept {
  return !p || p->reader.load(std::memory_order_acquire) == token;
}

// Waits are refused only if this token still holds the reader. The compare-exchange clears only a
// matching token, so a late release after revoke_reader and a new claim leaves the new reader in
// place.
void release_reader(Private *p, std::uintptr_t token) noexcept {
  if (!p) return;
  std::uintptr_t mine = token;
  // Refused first: a reader started after the release allows them again.
  if (p->reader.load(std::memory_order_acquire) == token) refuse_waits(p, true);
  p->reader.compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
}

// Unlike release_reader, clears whichever token holds the reader.
void revoke_reader(Private *p) noexcept {
  if (!p) return;
  refuse_waits(p, true);
  p->reader.store(0, std::memory_order_release);
}

// Held across fork, so the child never sees the list half-linked.
void blocks_before_fork() noexcept {
  blocks_mutex.lock();
}

void blocks_after_fork_in_parent() noexcept {
  blocks_mutex.unlock();
}

// Runs in the child's only thread with the mutex still held from blocks_before_fork, so the walk
// needs no further locking. A reader of another thread marks the block inherited and frees the
// reader slot, so later claims fail through refuse_if_inherited.
void blocks_after_fork_in_child() noexcept {
  const std::uintptr_t me = this_thread();
  for (Private *p = blocks; p; p = p->next) {
    forget_senders(p->gate);
    // A reader of another thread does not exist here, and the ring may be
    // halfway through its take; a reader on this thread (the fork was made
    // from its callback) goes on.
    if (p->reader.load(std::memory_order_relaxed) != 0 &&
        p->reader_thread.load(std::memory_order_relaxed) != me) {
      p->inherited = true;
      p->reader.store(0, std::memory_order_relaxed);
    }
  }
  blocks_mutex.unlock();
}

// Anything that is not a ring gives an empty dict. A ring without a block gives only the ring's
// own stats(). The three wake counters are added only when wakes is true.
pyrt::Ref stats_dict(PyObject *q, bool wakes) {
  const bool ring = PyObject_TypeCheck(q, reinterpret_cast<PyTypeObject *>(state.spsc_type));
  pyrt::Ref dict = ring ? pyrt::call_method(q, "stats") : pyrt::check(PyDict_New());
  if (!PyDict_Check(dict.get())) pyrt::raise(PyExc_TypeError, "the ring's stats() is not a dict");
  Private *c = ring ? private_of(q) : nullptr;
  if (!c) return dict;
  put(dict.get(), "delivered", read(c->delivered));
  if (wakes) {
    put(dict.get(), "wakes_sent", read(c->wakes_sent));
    put(dict.get(), "wake_failures", read(c->wake_failures));
    put(dict.get(), "announced_waits", read(c->announced_waits));
  }
  return dict;
}

// ------------------------------------------------------------ the wake target

static_assert(sizeof(VestrelPlatformSocket) == sizeof(platform::Socket));
// The C-visible fields are copied with memcpy and used as platform types, so their sizes must
// match exactly.
static_assert(sizeof(VestrelSockAddrIn) == sizeof(platform::Ipv4Address));
// atomic_ref needs _fd to be aligned for the platform socket type inside each dispatcher struct.
static_assert(offsetof(VestrelAsyncDispatcher, _fd) %
                  std::atomic_ref<platform::Socket>::required_alignment ==
              0);
static_assert(offsetof(VestrelSyncDispatcher, _fd) %
                  std::atomic_ref<platform::Socket>::required_alignment ==
              0);

platform::Socket load_wake_fd(VestrelPlatformSocket &fd) noexcept {
  return std::atomic_ref<platform::Socket>(fd).load(std::memory_order_acquire);
}

// The address is copied before the socket is published, so a sender that loads the new socket
// through load_wake_fd's acquire load reads the address that goes with it.
void publish_wake_target(VestrelPlatformSocket &fd, VestrelSockAddrIn &addr,
                         platform::Socket new_fd, const platform::Ipv4Address &new_addr) noexcept {
  std::memcpy(&addr, &new_addr, sizeof addr);
  publish_target(fd, new_fd);
}

// Passes the block's gate when the ring has one, and null otherwise.
platform::Socket retract_wake_target(VestrelPlatformSocket &fd, PyObject *q) noexcept {
  Private *p = private_of(q);
  return retract_target(p ? &p->gate : nullptr, fd);
}

// No published socket gives Wake::none without any send; send_wake returning anything other than 1
// counts as failed.
Wake send_wake_to(platform::Socket fd, const VestrelSockAddrIn &addr) noexcept {
  if (fd == platform::kNoSocket) return Wake::none;
  platform::Ipv4Address to;
  std::memcpy(&to, &addr, sizeof to);
  return platform::send_wake(fd, to) == 1 ? Wake::sent : Wake::failed;
}

// ------------------------------------------------------------ the wake socket

namespace {

// `value` unpacked into exactly two items.
void unpack_two(PyObject *value, Ref &first, Ref &second) {
  // Errors match Python's own unpacking: one item gives "need more than 1 value to unpack", and
  // none gives "0 values". A failure raised by the iterator propagates as it is; the final check
  // also catches an error from the probe for a third item.
  Ref it = check(PyObject_GetIter(value));
  Ref *items[] = {&first, &second};
  for (Py_ssize_t i = 0; i < 2; ++i) {
    *items[i] = Ref::steal(PyIter_Next(it.get()));
    if (*items[i]) continue;
    if (PyErr_Occurred()) pyrt::throw_set();
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", i, i == 1 ? "" : "s");
    pyrt::throw_set();
  }
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) {
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
    pyrt::throw_set();
  }
  if (PyErr_Occurred()) pyrt::throw_set();
}

// An int in [0, max]; `type_name` names the target in the overflow texts.
unsigned long long to_unsigned(PyObject *o, unsigned long long max, const char *type_name) {
  // Non-ints go through __index__. A value beyond long long is retried as unsigned long long. For
  // example, port 70000 converts to u = 70000, which exceeds max 0xFFFF, so "value too large to
  // convert to uint16_t" is raised.
  Ref v = PyLong_Check(o) ? Ref::borrow(o) : check(PyNumber_Index(o));
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(v.get(), &overflow);
  if (x == -1 && PyErr_Occurred()) pyrt::throw_set();
  if (overflow < 0 || (overflow == 0 && x < 0)) {
    PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", type_name);
    pyrt::throw_set();
  }
  unsigned long long u = static_cast<unsigned long long>(x);
  bool too_large = false;
  if (overflow > 0) {
    u = PyLong_AsUnsignedLongLong(v.get());
    if (u == ULLONG_MAX && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) pyrt::throw_set();
      PyErr_Clear();
      too_large = true;
    }
  }
  if (too_large || u > max) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", type_name);
    pyrt::throw_set();
  }
  return u;
}

}  // namespace

PyObject *setup_host(const VestrelSetupOptArgs *opt) noexcept {
  return opt && opt->count > 0 ? opt->host : PyTuple_GET_ITEM(state.host_defaults, 0);
}

// A UDP socket bound to port 0, so the system picks a free port. Any failure after creation closes
// the socket before rethrowing.
Ref open_wake_socket(PyObject *socket_module, bool blocking, PyObject *host) {
  Ref family = attr(socket_module, "AF_INET");
  Ref kind = attr(socket_module, "SOCK_DGRAM");
  Ref socket_type = attr(socket_module, "socket");
  Ref sock = pyrt::call(socket_type.get(), {family.get(), kind.get()});
  try {
    call_method(sock.get(), "setblocking", blocking ? Py_True : Py_False);
    Ref port0 = check(PyLong_FromLong(0));
    Ref where = check(PyTuple_Pack(2, host, port0.get()));
    call_method(sock.get(), "bind", where.get());
  } catch (...) {
    close_unkept(sock.get());
    throw;
  }
  return sock;
}

// The address is read back with getsockname because the port was chosen at bind. The IP is encoded
// to bytes for the C parser, and the fileno may use the full unsigned 64-bit range.
void publish_bound_socket(PyObject *sock, VestrelPlatformSocket &fd, VestrelSockAddrIn &addr,
                          const char *who) {
  Ref name = call_method(sock, "getsockname");
  Ref ip, port;
  unpack_two(name.get(), ip, port);
  const auto port16 = static_cast<std::uint16_t>(to_unsigned(port.get(), 0xFFFF, "uint16_t"));
  Ref ip_bytes = call_method(ip.get(), "encode");
  const char *ip_text = PyBytes_AsString(ip_bytes.get());
  if (!ip_text) pyrt::throw_set();
  platform::Ipv4Address bound;
  if (!platform::make_ipv4_address(ip_text, port16, bound)) {
    PyErr_Format(PyExc_ValueError, "%s: %R is not an IPv4 address", who, ip.get());
    pyrt::throw_set();
  }
  // Connected to itself, so producers can send without naming the address
  // (cheaper per datagram); it then also ignores datagrams from elsewhere.
  call_method(sock, "connect", name.get());
  Ref fileno = call_method(sock, "fileno");
  const platform::Socket handle = to_unsigned(fileno.get(), ~0ULL, "PLATFORM_SOCKET");
  publish_wake_target(fd, addr, handle, bound);
}

// A socket setup could not finish with is closed at once rather than left to
// its finalizer (which warns about unclosed sockets); the error stands.
void close_unkept(PyObject *sock) noexcept {
  // SavedError keeps the pending exception aside while close() runs. Any error from close itself
  // is discarded.
  pyrt::SavedError pending;
  Ref done =
      Ref::steal(pyrt::into_python([&] { return PyObject_CallMethod(sock, "close", nullptr); }));
  if (!done) PyErr_Clear();
}

// ------------------------------------------------------------ the reader's steps

PyObject *take_one(VestrelSPSCQueue *ring, bool variable, Slot after) noexcept {
  // Returns None for a null ring or an empty take. variable selects try_take_var. The bytes are
  // copied before the slot is released, because data points into that slot; if the copy fails, the
  // slot is not released here.
  return pyrt::guarded<PyObject *>(nullptr, [&]() -> PyObject * {
    if (!ring) return pyrt::Ref::borrow(Py_None).release();
    const char *data = nullptr;
    std::size_t length = 0;
    const int rc = variable ? ring->vtab->try_take_var(ring, &data, &length)
                            : ring->vtab->try_take(ring, &data, &length);
    if (rc != VESTREL_RING_TAKEN) return pyrt::Ref::borrow(Py_None).release();
    PyObject *copy = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(length));
    // Released, the slot is free at once, not only at the next take (which
    // may never come, once the reader is closed).
    if (copy && after == Slot::release) ring->vtab->release(ring);
    return pyrt::check(copy).release();
  });
}

namespace {

// asyncio's mark on coroutine functions that are not Python's own (ours
// among them); inspect does not know them.
bool marked_coroutine_function(PyObject *callback) {
  // Compares by identity with asyncio.coroutines._is_coroutine. Any lookup failure clears the
  // error and answers false.
  Ref mark = Ref::steal(PyObject_GetAttrString(callback, "_is_coroutine"));
  if (!mark) {
    PyErr_Clear();
    return false;
  }
  Ref coroutines = Ref::steal(PyImport_ImportModule("asyncio.coroutines"));
  Ref expected =
      coroutines ? Ref::steal(PyObject_GetAttrString(coroutines.get(), "_is_coroutine")) : Ref();
  if (!expected) {
    PyErr_Clear();
    return false;
  }
  return mark.get() == expected.get();
}

}  // namespace

// Refuses the callback if inspect recognises it as a coroutine function, or if it carries
// asyncio's marker.
void refuse_coroutine_callback(PyObject *callback, const char *who) {
  Ref inspect = check(PyImport_ImportModule("inspect"));
  Ref is = call_method(inspect.get(), "iscoroutinefunction", callback);
  if (!check(PyObject_IsTrue(is.get())) && !marked_coroutine_function(callback)) return;
  PyErr_Format(PyExc_TypeError,
               "%s: the callback %R is a coroutine function: each message would make a "
               "coroutine that nothing awaits; give a plain function (or use AsyncDispatcher)",
               who, callback);
  throw_set();
}

// An awaitable asyncio.sleep(0): it yields for one turn of the event loop. asyncio is found
// through module_global, so the module's own binding is used.
pyrt::Await loop_turn() {
  pyrt::Ref zero = pyrt::check(PyLong_FromLong(0));
  pyrt::Ref asyncio = module_global("asyncio");
  pyrt::Ref sleep = pyrt::attr(asyncio.get(), "sleep");
  return pyrt::Await(pyrt::call(sleep.get(), {zero.get()}));
}

// ------------------------------------------------------------ Python methods over entries

Ref enter_method(PyObject *self, pyrt::BoundArgs &) {
  pyrt::call_method(self, "setup");
  return Ref::borrow(self);
}

Ref exit_method(PyObject *self, pyrt::BoundArgs &) {
  pyrt::call_method(self, "close");
  pyrt::call_method(self, "join");
  return Ref::borrow(Py_None);
}

const pyrt::Param kTimeoutParam[] = {{"timeout"}};

// NaN is refused, and anything of a year or more gives -1. For example, 1e9 gives -1, -3 gives 0,
// and 2.5 stays 2.5.
double timeout_seconds(const pyrt::Arg &timeout) {
  if (!timeout.given() || timeout.obj == Py_None) return -1;
  const double t = PyFloat_AsDouble(timeout.obj);
  if (t == -1 && PyErr_Occurred()) throw_set();
  if (std::isnan(t)) pyrt::raise(PyExc_ValueError, "join: timeout must be a number, not NaN");
  // A year or more (infinity included) is no limit: a deadline that far
  // ahead would overflow the clock.
  constexpr double kYear = 365.0 * 24 * 3600;
  if (t >= kYear) return -1;
  return t < 0 ? 0 : t;
}

// ------------------------------------------------------------ construction

Ref make_ring(const RingOptions &o) {
  // Passed to SPSCQueue positionally, in the order slot_size, capacity, overwrite, zerocopy,
  // block_on_full.
  Ref slot_size = check(PyLong_FromSize_t(o.slot_size));
  Ref capacity = check(PyLong_FromSize_t(o.capacity));
  auto flag = [](bool v) { return v ? Py_True : Py_False; };
  return check(PyObject_CallFunctionObjArgs(state.spsc_type, slot_size.get(), capacity.get(),
                                            flag(o.overwrite), flag(o.zerocopy),
                                            flag(o.block_on_full), nullptr));
}

}  // namespace vestrel::corvane
