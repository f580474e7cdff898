#pragma once

#include <string_view>

#include "cluster/hosts/repository.h"
#include "connectors/registry/entities.h"
#include "connectors/registry/repository.h"
#include "lib/base/context.h"
#include "lib/base/result.h"

// What every node does when it applies a replicated connector write, so that a connector saved
// on one node exists alike on all of them. The consensus layer decodes the command and calls
// these; they hold no state.
namespace keldra::connectors::registry {

// Upserts the row that the command carries (its configuration; the node-local status columns of
// an existing row stay). A command imported from another cluster never brings that cluster's
// choice of polling node: the local row's pin, or none, is kept. A missing repository accepts
// the command and writes nothing.
Status ApplyConnectorUpsert(const Context& ctx, Repository* repo, Connector row,
                            bool remote_origin);

// Deletes the row of that fingerprint and unlinks the hosts it reported (removing those only it
// knew when remove_hosts is set). A missing repository accepts the command and writes nothing;
// without a host repository the hosts are left alone.
Status ApplyConnectorDelete(const Context& ctx, Repository* repo,
                            cluster::hosts::Repository* host_repo, std::string_view type,
                            std::string_view fingerprint, bool remove_hosts);

}  // namespace keldra::connectors::registry
