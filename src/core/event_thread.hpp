#pragma once

#include <functional>

namespace uploader::core {

// An event thread serves many clients at once, so it must never wait in line for a shared resource;
// such resources (the database's connection pool) give it a path of its own. The mark holds for the
// lifetime of the scope on the thread that created it.
class EventThreadScope {
public:
    // post queues a task behind the work the thread has ready now (its event queue's post).
    explicit EventThreadScope(std::function<void(std::function<void()>)> post = {});
    // Runs what is still waiting for the end of the batch.
    ~EventThreadScope();
    EventThreadScope(const EventThreadScope&) = delete;
    EventThreadScope& operator=(const EventThreadScope&) = delete;

private:
    bool outerMark_;
    std::function<void(std::function<void()>)> outerPost_;
};

bool IsEventThread();

// Runs task once the event thread has done the work it has ready now, before it waits for new events;
// tasks run in the order given. Runs task at once on any other thread. Lets an event thread gather
// what many requests produce (log lines) into one system call.
void AtEndOfBatch(std::function<void()> task);

}  // namespace uploader::core
