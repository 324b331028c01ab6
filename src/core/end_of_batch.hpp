#pragma once

#include <functional>

namespace uploader::core {

// Marks a thread that runs an event queue: work that many requests produce on it (log lines) can wait
// for the end of the batch of events the thread has ready and then go out in one system call. The mark
// holds for the lifetime of the scope on the thread that created it.
class EndOfBatchScope {
public:
    // post queues a task behind the work the thread has ready now (its event queue's post).
    explicit EndOfBatchScope(std::function<void(std::function<void()>)> post);
    // Runs what is still waiting for the end of the batch.
    ~EndOfBatchScope();
    EndOfBatchScope(const EndOfBatchScope&) = delete;
    EndOfBatchScope& operator=(const EndOfBatchScope&) = delete;

private:
    std::function<void(std::function<void()>)> outerPost_;
};

// Whether this thread is inside an EndOfBatchScope, so that AtEndOfBatch defers.
bool BatchesEvents();

// Runs task once the event thread has done the work it has ready now, before it waits for new events;
// tasks run in the order given. Runs task at once on any other thread.
void AtEndOfBatch(std::function<void()> task);

}  // namespace uploader::core
