// The API handlers, registered by topic. Adding an endpoint is one handler
// function and one Router::add line in its topic's register function.
#pragma once

#include <string>

#include "router.h"
#include "state.h"

namespace incusd_sim {

void register_server(Router& r);      // /1.0, /1.0/events, /1.0/metrics
void register_instances(Router& r);   // instances, state, console
void register_files(Router& r);       // instance files
void register_storage(Router& r);     // storage pools, custom volumes
void register_projects(Router& r);    // projects, profiles
void register_images(Router& r);      // images and aliases (read only)
void register_networks(Router& r);   // networks, network ACLs
void register_control(Router& r);     // /sim/ test control
void register_control_net(Router& r); // /sim/ host side: namespace, bridges, nftables, dnsmasq

// Every API route, as the simulator serves it.
Router api_router();
Router control_router();

// incusd's naming rule for instances (and the simulator's for anything that
// becomes a directory name): 1-63 letters, digits and hyphens, starting
// with a letter, not ending with a hyphen.
bool valid_instance_name(const std::string& name);
// Names that become one path component: not empty, no "/", not "." or "..".
bool valid_component(const std::string& name);

}  // namespace incusd_sim
