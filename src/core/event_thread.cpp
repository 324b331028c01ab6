#include "core/event_thread.hpp"

namespace uploader::core {

namespace {
thread_local bool tEventThread = false;
}

EventThreadScope::EventThreadScope() : outer_(tEventThread) { tEventThread = true; }

EventThreadScope::~EventThreadScope() { tEventThread = outer_; }

bool IsEventThread() { return tEventThread; }

}  // namespace uploader::core
