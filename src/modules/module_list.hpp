// The concrete command modules of this build, put together for one session.
#pragma once

#include "workloads/docker_session.hpp"
#include "module.hpp"

#include <memory>

namespace gpuz::modules {

// The modules of one session, each in its slot of the registration order. Only the
// modules this build has are registered; a command of a missing one is answered
// "not implemented".
// `prep` carries what the session prepared for its modules (the docker module's
// client and status).
std::shared_ptr<const ModuleRegistry> build_module_registry(const SessionPreparation& prep = {});

}  // namespace gpuz::modules
