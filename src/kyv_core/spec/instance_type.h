// Whether a sandbox is an incus system container or a virtual machine.
#pragma once

namespace kyv_core::spec {

// Written as incusd's own names, "container" and "virtual-machine"; "vm"
// is read as the latter and never written.
enum class InstanceType { Container, VirtualMachine };

}  // namespace kyv_core::spec
