#pragma once

namespace uploader::core {

// An event thread serves many clients at once, so it must never wait in line for a shared resource;
// such resources (the database's connection pool) give it a path of its own. The mark holds for the
// lifetime of the scope on the thread that created it.
class EventThreadScope {
public:
    EventThreadScope();
    ~EventThreadScope();
    EventThreadScope(const EventThreadScope&) = delete;
    EventThreadScope& operator=(const EventThreadScope&) = delete;

private:
    bool outer_;
};

bool IsEventThread();

}  // namespace uploader::core
