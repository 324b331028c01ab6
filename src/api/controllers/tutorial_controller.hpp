/*
 * Declares the tutorial step handlers, whose only state is the shared service.
 */
#pragma once

#include <memory>

#include "http/router.hpp"

namespace uploader::services {
// A forward declaration is enough for the shared_ptr member; the .cpp includes the full type
// because it calls the service.
class TutorialService;
}

namespace uploader::api {

class TutorialController {
public:
    explicit TutorialController(std::shared_ptr<services::TutorialService> tutorial) : tutorial_(std::move(tutorial)) {}

    // GET /api/v1/tutorial/steps
    Status ListSteps(http::Context& ctx) const;
    // POST /api/v1/tutorial/steps/:id/complete
    Status CompleteStep(http::Context& ctx) const;
    // PUT /api/v1/tutorial/steps/:id
    Status UpdateStep(http::Context& ctx) const;

private:
    std::shared_ptr<services::TutorialService> tutorial_;
};

}  // namespace uploader::api
