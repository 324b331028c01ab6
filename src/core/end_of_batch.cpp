/*
 * Collects tasks in a list of the current thread and runs them together: the first one posts
 * runWaiting to the event queue, later ones only join the list. The state is thread-local, so no
 * lock is needed.
 */
#include "core/end_of_batch.hpp"

#include <utility>
#include <vector>

namespace uploader::core {

namespace {

thread_local std::function<void(std::function<void()>)> tPost;
thread_local std::vector<std::function<void()>> tWaiting;

void runWaiting() {
    // A task may add another one; it runs in this same round.
    for (std::size_t i = 0; i < tWaiting.size(); ++i) {
        // Moved out first, because a task that adds another may make the vector reallocate.
        auto task = std::move(tWaiting[i]);
        task();
    }
    tWaiting.clear();
}

}  // namespace

EndOfBatchScope::EndOfBatchScope(std::function<void(std::function<void()>)> post) : outerPost_(std::move(tPost)) {
    tPost = std::move(post);
}

EndOfBatchScope::~EndOfBatchScope() {
    runWaiting();
    tPost = std::move(outerPost_);
}

bool BatchesEvents() { return static_cast<bool>(tPost); }

void AtEndOfBatch(std::function<void()> task) {
    if (!tPost) {
        task();
        return;
    }
    tWaiting.push_back(std::move(task));
    if (tWaiting.size() == 1) tPost(runWaiting);
}

}  // namespace uploader::core
