// The result every stage of a request hands back to whoever runs the stages: the driver, the
// authentication stage, the registries that run the filters.
#pragma once

enum class Stage {
    next,     // go on: the request still needs the stages after this one
    answered, // the client has had its answer (or a refusal, a challenge, a block page) and the
              // request ends here; the stage that answered filled in the log record
};
