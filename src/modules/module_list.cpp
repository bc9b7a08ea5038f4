/*
 * Builds the complete set of command modules for a session and hands it over as an immutable
 * registry. The modules are created anew on each call, so state held inside one, such as the
 * import registry, does not carry over from an earlier set. The docker module takes its part from
 * the session's preparation and the bench module takes the update public key.
 */
#include "modules/module_list.hpp"

#include "modules/appcontainer.hpp"
#include "modules/apps.hpp"
#include "modules/bench.hpp"
#include "modules/discovery_relay.hpp"
#include "modules/docker.hpp"
#include "modules/gpu_reintegration.hpp"
#include "modules/host.hpp"
#include "modules/hwctl.hpp"
#include "modules/led.hpp"
#include "modules/model_import.hpp"
#include "modules/model_transfer.hpp"
#include "modules/monitor.hpp"
#include "modules/pcie.hpp"
#include "modules/registry.hpp"
#include "modules/selfupdate.hpp"
#include "modules/staging.hpp"
#include "selfupdate/release.hpp"

namespace gpuz::modules {

std::shared_ptr<const ModuleRegistry> build_module_registry(const SessionPreparation& prep) {
  // The order of insertion is the order the registry receives, so a new module belongs at its
  // place in the sequence, not simply at the end.
  std::vector<std::shared_ptr<const Module>> modules;
  modules.push_back(std::make_shared<DiscoveryRelayModule>());
  modules.push_back(std::make_shared<MonitorModule>());
  modules.push_back(std::make_shared<GpuReintegrationModule>());
  modules.push_back(std::make_shared<ModelTransferModule>());
  modules.push_back(std::make_shared<DockerModule>(prep.docker));
  modules.push_back(std::make_shared<HwctlModule>());
  modules.push_back(std::make_shared<PcieModule>());
  modules.push_back(std::make_shared<modules::LedModule>());
  modules.push_back(std::make_shared<HostModule>());
  // Built with its defaults: the standard import engine and no hook before removals.
  modules.push_back(std::make_shared<ModelImportModule>());
  modules.push_back(std::make_shared<RegistryModule>());
  modules.push_back(std::make_shared<AppContainerModule>());
  modules.push_back(std::make_shared<AppsModule>());
  modules.push_back(std::make_shared<SelfUpdateModule>());
  modules.push_back(std::make_shared<StagingModule>());
  modules.push_back(std::make_shared<BenchModule>(gpuz::selfupdate::update_public_key()));
  // Each module goes into its slot here, in the order of kModuleOrder:
  // discovery_relay, monitor, gpu_reintegration, model_transfer, docker, hwctl, pcie,
  // led, host, model_import, registry, appcontainer, apps, selfupdate, staging, bench.
  return std::make_shared<const ModuleRegistry>(std::move(modules));
}

}  // namespace gpuz::modules
