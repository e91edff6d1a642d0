/*
 * Lists the words that stand for each instance type; VirtualMachine has two entries, and the
 * trailing true marks the shorthand.
 */
#include "kyv_core/spec/instance_type.h"

namespace kyv_core::spec {

const record::WordList<InstanceType>& word_list(InstanceType) {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const record::WordList<InstanceType> w(
      "InstanceType",
      {
          {InstanceType::Container, "container",
           "A system container (lxc): shares the host kernel, near-zero overhead, idmapped bind mounts, proxies in "
           "both directions."},
          {InstanceType::VirtualMachine, "virtual-machine",
           "A virtual machine (qemu): its own kernel. Needs a VM image and the incus agent in the guest for exec."},
          {InstanceType::VirtualMachine, "vm", "Shorthand for virtual-machine.", true},
      },
      "Instance type.");
  return w;
}

}  // namespace kyv_core::spec
