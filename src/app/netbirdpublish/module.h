#pragma once

#include "module/entry.h"

// NetBird publishing: the engine that keeps one NetBird reverse-proxy service per published
// gateway domain, and the administrator's services view with adoption and release. It decorates
// the gateway's route list and is woken by the NetBird poller.
namespace keldra::app::netbirdpublish {

// Its place in the module list: after the connector registry, the NetBird watch and the gateway,
// whose services it finds.
module::Entry ModuleEntry();

}  // namespace keldra::app::netbirdpublish
