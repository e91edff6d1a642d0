// Whether a sandbox is an incus system container or a virtual machine.
#pragma once

#include "kyv_core/record.h"

namespace kyv_core::spec {

// Written as incusd's own names, "container" and "virtual-machine"; "vm"
// is read as the latter and never written. The default is a container.
enum class InstanceType { Container, VirtualMachine };
const record::WordList<InstanceType>& word_list(InstanceType);

}  // namespace kyv_core::spec
