/*
 * Marks the current thread as an event thread and, if the scope was given a post function, defers
 * tasks to one shared run per batch. Scopes can nest, as each puts back the outer state when it
 * ends.
 */
#include "core/event_thread.hpp"

#include <utility>
#include <vector>

namespace uploader::core {

namespace {

thread_local bool tEventThread = false;
thread_local std::function<void(std::function<void()>)> tPost;
thread_local std::vector<std::function<void()>> tWaiting;

void runWaiting() {
    // A task may add another one; it runs in this same round.
    for (std::size_t i = 0; i < tWaiting.size(); ++i) {
        auto task = std::move(tWaiting[i]);
        task();
    }
    // Cleared only after the loop: until then the list is not empty, so a task added meanwhile
    // joins this round without a second post.
    tWaiting.clear();
}

}  // namespace

EventThreadScope::EventThreadScope(std::function<void(std::function<void()>)> post)
    : outerMark_(tEventThread), outerPost_(std::move(tPost)) {
    tEventThread = true;
    tPost = std::move(post);
}

EventThreadScope::~EventThreadScope() {
    runWaiting();
    tEventThread = outerMark_;
    tPost = std::move(outerPost_);
}

bool IsEventThread() { return tEventThread; }

void AtEndOfBatch(std::function<void()> task) {
    if (!tPost) {
        task();
        return;
    }
    tWaiting.push_back(std::move(task));
    if (tWaiting.size() == 1) tPost(runWaiting);
}

}  // namespace uploader::core
