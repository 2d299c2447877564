// Every throw in the process passes through here first, so that a fault caught further up is
// reported with the stack of its throw, not of its catch.
#include <dlfcn.h>

#define BOOST_STACKTRACE_GNU_SOURCE_NOT_REQUIRED
#include <array>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <cstring>
#include <exception>

#include "internal/telemetry/internal.h"

namespace tessary::telemetry {
namespace {

constexpr std::size_t kRing = 4;

struct ThrowRecord {
  const void* object = nullptr;
  const void* type = nullptr;
  std::size_t count = 0;
  std::array<const void*, kMaxFrames + 1> frames;  // room for the dump's end mark
};

thread_local std::array<ThrowRecord, kRing> t_throws;
thread_local std::size_t t_next = 0;

}  // namespace

[[gnu::noinline]] void NoteThrow(void* object, void* type) {
  ThrowRecord& slot = t_throws[t_next++ % kRing];
  slot.object = object;
  slot.type = type;
  // Leave out this function and the hook.
  slot.count = boost::stacktrace::safe_dump_to(2, slot.frames.data(), sizeof(slot.frames));
}

std::vector<uintptr_t> ThrowStack(const std::exception_ptr& fault) {
  if (!fault) return {};
  const void* object;
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  std::memcpy(&object, &fault, sizeof(object));  // the thrown object (libstdc++ layout)
  const void* type = fault.__cxa_exception_type();
  // Newest first: an older record may name an exception freed since, whose address was reused.
  for (std::size_t back = 1; back <= kRing; ++back) {
    const ThrowRecord& r = t_throws[(t_next - back) % kRing];
    if (r.object != object || r.type != type) continue;
    std::vector<uintptr_t> out;
    for (std::size_t i = 0; i < r.count; ++i) {
      if (r.frames[i]) out.push_back(reinterpret_cast<uintptr_t>(r.frames[i]));
    }
    return out;
  }
  return {};
}

}  // namespace tessary::telemetry

extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destructor)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static const Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  tessary::telemetry::NoteThrow(object, type);
  real(object, type, destructor);
  __builtin_unreachable();
}
