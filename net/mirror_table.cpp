/*
 * Holds the one process-wide mirror table: it is filled once during static initialisation from a
 * fixed endpoint list crossed with the test and live host pairs, read by copy, and replaced whole.
 */
#include "net/mirror_table.h"

namespace KOVA::Protocol {

namespace {

// Primary and mirror provision hosts of the test and live environments.
const std::string kTestProvisionHost = "test-provision.launcher.localhost";
const std::string kTestProvisionMirrorHost = "test-provision-mirror.launcher.localhost";
const std::string kLiveProvisionHost = "provision.launcher.localhost";
const std::string kLiveProvisionMirrorHost = "provision-mirror.launcher.localhost";

URLMirrorDataMap::MirrorMap provisionMirrors()
{
    static const char* const endpoints[] = {
        "/provision/add-download",
        "/provision/addset-info",
        "/provision/agreement-determine-base-player",
        "/provision/get-agreement",
        "/provision/get-maintenance",
        "/provision/integration",
        "/provision/metadata-init-interaction",
    };
    URLMirrorDataMap::MirrorMap rows;
    // Each endpoint gives two rows, test and live, so seven endpoints give fourteen; for example
    // provision.launcher.localhost/provision/get-agreement maps to
    // provision-mirror.launcher.localhost/provision/get-agreement.
    for (const char* endpoint : endpoints) {
        rows.emplace(kTestProvisionHost + endpoint, kTestProvisionMirrorHost + endpoint);
        rows.emplace(kLiveProvisionHost + endpoint, kLiveProvisionMirrorHost + endpoint);
    }
    return rows;
}

}  // namespace

// The host strings above are defined earlier in this file, so they are built before this
// initialiser runs.
URLMirrorDataMap::MirrorMap URLMirrorDataMap::mirrorServerMap = provisionMirrors();

URLMirrorDataMap::MirrorMap URLMirrorDataMap::getMirrorServer() { return mirrorServerMap; }

void URLMirrorDataMap::storeMirrorServer(const MirrorMap& servers)
{
    if (&servers == &mirrorServerMap)
        return;
    mirrorServerMap = servers;
}

}  // namespace KOVA::Protocol
